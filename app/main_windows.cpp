// flash5937.exe: the Windows entry. Takes the run lock, prepares the
// standard output and the console backend, runs the program and removes the
// driver that the run used, also when the run is interrupted.
#include <cstdio>

#include "app/app.h"
#include "app/usage.h"
#include "port/console_windows.h"
#include "port/driver_windows.h"
#include "port/run_lock.h"
#include "port/std_streams.h"

namespace {
constexpr size_t STDOUT_BUFFER_SIZE = 4096;
}

int main(int argc, char** argv)
{
    if (!std_streams_complete()) return APP_EXIT_NO_STREAMS;
    if (app_answer_option("flash5937", argc, argv)) return APP_EXIT_OK;
    // Before the start-up's cleanup, which would stop the driver of a run in progress.
    if (!run_lock_take(RUN_LOCK_NAME, "flash5937")) return APP_EXIT_IN_USE;
    // A Ctrl-C from here on, outside a job, still ends the run at once, but
    // leaves no driver behind.
    driver_close_on_interrupt();
    // A buffered standard output reaches a console as whole messages rather
    // than character by character.
    setvbuf(stdout, nullptr, _IOLBF, STDOUT_BUFFER_SIZE);
    windows_console_install();
    const int code = app_main(argc, argv);
    driver_close();
    return code;
}
