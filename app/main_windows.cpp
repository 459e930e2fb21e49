// flash5937.exe: the Windows entry. Prepares the standard output and the
// console backend, then runs the program.
#include <cstdio>

#include "app/app.h"
#include "app/usage.h"
#include "port/console_windows.h"
#include "port/std_streams.h"

namespace {
constexpr size_t STDOUT_BUFFER_SIZE = 4096;
}

int main(int argc, char** argv)
{
    if (!std_streams_complete()) return APP_EXIT_NO_STREAMS;
    if (app_answer_option("flash5937", argc, argv)) return APP_EXIT_OK;
    // A buffered standard output reaches a console as whole messages rather
    // than character by character.
    setvbuf(stdout, nullptr, _IOLBF, STDOUT_BUFFER_SIZE);
    windows_console_install();
    return app_main(argc, argv);
}
