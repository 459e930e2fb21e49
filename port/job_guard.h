// Keeps a job that rewrites or reads the controller's flash running to its
// end. Stopping such a job half-way leaves the controller without firmware
// (or held in its debug mode), and the machine it sits in may not start.
#pragma once

// From here to job_guard_end the signals that would end the program (SIGINT,
// SIGTERM, SIGHUP and SIGQUIT on Linux; Ctrl-C and Ctrl-Break on Windows) do
// not end it: the first one writes notice to the standard error, later ones
// nothing, and the job goes on. notice must stay valid until job_guard_end.
void job_guard_begin(const char* notice);
// The signals end the program again as usual.
void job_guard_end();
