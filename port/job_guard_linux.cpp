#include "port/job_guard.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr int GUARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t GUARDED_COUNT = sizeof GUARDED_SIGNALS / sizeof GUARDED_SIGNALS[0];

struct sigaction saved[GUARDED_COUNT];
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

} // namespace

void job_guard_begin(const char* notice)
{
    notice_text = notice;
    notice_length = strlen(notice);
    noticed.clear();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : GUARDED_SIGNALS) sigaddset(&action.sa_mask, signal_number);
    // Port reads and writes through /dev/port and the console writes go on
    // where a signal interrupted them; the pauses resume by themselves (the
    // standard library's sleep repeats nanosleep with the time left).
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < GUARDED_COUNT; ++i) sigaction(GUARDED_SIGNALS[i], &action, &saved[i]);
}

void job_guard_end()
{
    for (size_t i = 0; i < GUARDED_COUNT; ++i) sigaction(GUARDED_SIGNALS[i], &saved[i], nullptr);
}
