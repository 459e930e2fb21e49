// flash5937-sim: the same program on a simulated chip, with real pauses. The
// chip's flash and modes live in a file in the current directory, so that a
// flash job followed by a status query shows the new version.
#include "app/app.h"
#include "app/driver_sim.h"
#include "app/usage.h"
#include "port/console_linux.h"

int main(int argc, char** argv)
{
    // Before the state file is read or written.
    if (app_answer_option("flash5937-sim", argc, argv)) return APP_EXIT_OK;
    console_linux_install();
    sim_chip_prepare();
    const int code = app_main(argc, argv);
    (void)sim_chip_keep();
    return code;
}
