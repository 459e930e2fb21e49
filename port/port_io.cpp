#include "port/port_io.h"

namespace {
PortIo* current_backend = nullptr;
}

void port_set_backend(PortIo* backend) { current_backend = backend; }

PortIo* port_backend() { return current_backend; }

uint8_t port_read(uint16_t port)
{
    // With no device every read yields 0x00: the chip ID then reads 0x0000
    // and the mailbox sees IBF and OBF both clear.
    if (current_backend == nullptr) return 0x00;
    return current_backend->port_read(port);
}

void port_write(uint16_t port, uint8_t value)
{
    if (current_backend == nullptr) return;
    current_backend->port_write(port, value);
}
