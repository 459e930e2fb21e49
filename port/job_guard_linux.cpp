// The job guard on Linux: handlers for every signal whose default action
// ends the process, except those that report a fault of the program itself.
//
// Not held: SIGKILL and SIGSTOP, which no process can catch; SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGSYS, which the kernel sends to the
// thread whose own instruction failed (returning from a handler runs the same
// instruction again, so holding them would turn a crash into a hang); and
// SIGABRT, with which the program stops itself on a broken invariant.
// SIGPIPE and SIGXFSZ are ignored instead: the write that met a closed pipe
// or the file size limit fails and says so, and the job goes on.
#include "port/job_guard_system.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// The fixed signals; the real-time ones (SIGRTMIN..SIGRTMAX, whose numbers
// the C library decides at run time) are held as well.
constexpr int HELD_SIGNALS[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGPWR,  SIGIO,   SIGSTKFLT, SIGXCPU};
constexpr int IGNORED_SIGNALS[] = {SIGPIPE, SIGXFSZ};

// The actions the signals had before the job, by signal number.
struct sigaction saved[_NSIG];
const char* notice_text = "";
size_t notice_length = 0;
// Lock-free, so that the handler may test and set it on any thread.
std::atomic_flag noticed = ATOMIC_FLAG_INIT;

// Runs on whichever thread the signal reaches: only async-signal-safe calls.
void on_signal(int)
{
    if (noticed.test_and_set()) return;
    const ssize_t written = write(STDERR_FILENO, notice_text, notice_length);
    (void)written; // nothing to do when even the standard error is gone
}

// Calls each(signal number) for every held signal.
template <typename Each> void for_each_held(Each each)
{
    for (int signal_number : HELD_SIGNALS) each(signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) each(signal_number);
}

} // namespace

void job_guard_hold(const char* notice)
{
    notice_text = notice;
    notice_length = strlen(notice);
    noticed.clear();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for_each_held([&](int signal_number) { sigaddset(&action.sa_mask, signal_number); });
    // Port reads and writes through /dev/port and the console writes go on
    // where a signal interrupted them; the pauses resume by themselves (the
    // standard library's sleep repeats nanosleep with the time left).
    action.sa_flags = SA_RESTART;
    for_each_held([&](int signal_number) { sigaction(signal_number, &action, &saved[signal_number]); });

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal_number : IGNORED_SIGNALS) sigaction(signal_number, &ignore, &saved[signal_number]);
}

void job_guard_release()
{
    for_each_held([](int signal_number) { sigaction(signal_number, &saved[signal_number], nullptr); });
    for (int signal_number : IGNORED_SIGNALS) sigaction(signal_number, &saved[signal_number], nullptr);
}
