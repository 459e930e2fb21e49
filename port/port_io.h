// Byte access to x86 I/O ports: the one seam through which every chip byte
// passes. Everything above this layer sees only port_read and port_write.
#pragma once
#include <cstdint>

// One platform mechanism for reaching I/O ports (the Linux port access, the
// Windows driver client, the simulated chip, a recording wrapper in tests).
// A backend never retries, pauses or reports: a failed read yields 0x00 and
// a failed write is dropped.
class PortIo {
public:
    virtual ~PortIo() = default;
    virtual uint8_t port_read(uint16_t port) = 0;
    virtual void port_write(uint16_t port, uint8_t value) = 0;
};

// Sets the process-wide backend; nullptr means no device is open.
void port_set_backend(PortIo* backend);
PortIo* port_backend();

// Reads one byte from one port; 0x00 when no backend is set.
uint8_t port_read(uint16_t port);
// Writes one byte to one port; dropped silently when no backend is set.
void port_write(uint16_t port, uint8_t value);
