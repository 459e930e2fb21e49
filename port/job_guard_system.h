// The platform's half of the job guard (port/job_guard.h):
// job_guard_linux.cpp (signal handlers) and job_guard_windows.cpp (a
// console control handler).
#pragma once

// Holds off the signals that would end the program; the first one writes
// notice to the standard error.
void job_guard_hold(const char* notice);
// Gives the signals their earlier actions back.
void job_guard_release();
