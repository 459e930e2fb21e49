// Port access on Linux: the port instructions after ioperm when the kernel
// grants them, else one-byte reads and writes of the port device at offset =
// port number, else nothing (reads 0x00, writes dropped).
#pragma once
#include <cstdint>

// How the backend tries to reach the ports. The program passes ioperm and
// "/dev/port"; tests pass a refusing stand-in and a file of their own, so that
// no test is ever granted real port access.
struct LinuxPortOptions {
    // Asks for direct access to ports [from, from + count), as ioperm does:
    // 0 when granted, -1 with errno set when refused. nullptr skips the route.
    int (*request_ports)(unsigned long from, unsigned long count, int turn_on);
    // The port device: byte n of it is port n.
    const char* device_path;
};

enum class LinuxPortRoute : uint8_t { None, Instructions, Device };

// What the program uses: ioperm (on x86) and "/dev/port".
LinuxPortOptions linux_port_system_options();

// Makes the process-wide Linux backend ready by the first route granted and
// sets it as the port backend. When every route is refused the backend is set
// all the same (reads 0x00, writes dropped) and one line on the standard error
// says that port access needs root and what was refused.
LinuxPortRoute linux_port_open(const LinuxPortOptions& options);
// Gives back what linux_port_open obtained and clears the port backend.
void linux_port_close();
