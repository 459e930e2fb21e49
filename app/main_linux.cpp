// flash5937 on Linux: the program on the real chip, reached through ioperm or
// /dev/port (see port/port_linux.h).
#include "app/app.h"
#include "port/console_linux.h"

int main(int argc, char** argv)
{
    console_linux_install();
    return app_main(argc, argv);
}
