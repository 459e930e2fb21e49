// Keeps a job that rewrites or reads the controller's flash running to its
// end. Stopping such a job half-way leaves the controller without firmware
// (or held in its debug mode), and the machine it sits in may not start.
#pragma once

// Arms the guard for a job. From the job's first port access (the moment it
// first touches the chip) to job_guard_end, the signals that would end the
// program do not end it: the first one writes notice to the standard error,
// later ones nothing, and the job goes on. Before that access nothing is held
// yet: a job still opening or reading its image file is stopped like any
// program. On Linux every signal whose default action ends the process and
// that is not a fault of the program itself (see port/job_guard_linux.cpp);
// on Windows Ctrl-C and Ctrl-Break. notice must stay valid until
// job_guard_end. The port backend must not change in between.
void job_guard_begin(const char* notice);
// The signals end the program again as usual, unless job_guard_keep asked
// to keep them held.
void job_guard_end();
// For a program that still has the job's result to keep once the job has
// ended (the simulator saves its chip): the signals that the job held stay
// held past job_guard_end, until job_guard_finish, so that the run ends with
// the job's own exit code once its result is kept and its last line printed.
// A job that never touched the chip held nothing, and nothing is kept held.
void job_guard_keep();
// Ends what job_guard_keep kept: the signals end the program again as usual.
void job_guard_finish();
