// The start-up steps on Linux: no driver is installed, so nothing is left
// over from an earlier run and driver_open only makes port access ready.
#include "port/driver.h"

#include "port/port_linux.h"

void driver_cleanup_stale() {}

int driver_open(bool use_x64)
{
    (void)use_x64;
    return linux_port_open(linux_port_system_options()) == LinuxPortRoute::None ? 1 : 0;
}
