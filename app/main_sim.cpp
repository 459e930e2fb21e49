// flash5937-sim: the same program on a simulated chip, with real pauses. The
// chip's flash and modes live in a file in the current directory, so that a
// flash job followed by a status query shows the new version.
#include <csignal>

#include "app/app.h"
#include "app/sim_program.h"
#include "app/usage.h"
#include "port/console_linux.h"
#include "port/std_streams.h"

int main(int argc, char** argv)
{
    // Before the state file or its lock is opened, so that neither takes the
    // place of a standard stream the program was started without.
    if (!std_streams_complete()) return APP_EXIT_NO_STREAMS;
    // Before the state file is read or written.
    if (app_answer_option("flash5937-sim", argc, argv, true)) return APP_EXIT_OK;
    console_linux_install();
    // A save past the file size limit then fails with EFBIG and is reported,
    // instead of the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    return sim_program_run(SIM_STATE_FILE, argc, argv);
}
