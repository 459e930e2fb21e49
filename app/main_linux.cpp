// flash5937 on Linux: the program on the real chip, reached through ioperm or
// /dev/port (see port/port_linux.h).
#include "app/app.h"
#include "app/usage.h"
#include "port/console_linux.h"
#include "port/run_lock.h"
#include "port/std_streams.h"

int main(int argc, char** argv)
{
    if (!std_streams_complete()) return APP_EXIT_NO_STREAMS;
    if (app_answer_option("flash5937", argc, argv)) return APP_EXIT_OK;
    if (!run_lock_take(RUN_LOCK_NAME, "flash5937")) return APP_EXIT_IN_USE;
    console_linux_install();
    return app_main(argc, argv);
}
