#include "port/port_windows.h"

#include "port/windows_calls.h"

namespace {

HANDLE device_handle = nullptr;
SRWLOCK driver_lock = SRWLOCK_INIT;

// Shared by every request. The driver reads only the input bytes a request
// sends, and the client reads only output byte 0: each request writes every
// byte it sends and clears that answer byte first, so nothing of an earlier
// request can reach the driver or come back as an answer. Clearing the whole
// 65,537 bytes of both blocks each time cost more than the request itself.
uint8_t input_block[PORT_BLOCK_SIZE];
uint8_t output_block[PORT_BLOCK_SIZE];

// Fills the bytes a request sends: the port, high byte first (the driver
// forms it as byte 0 times 256 plus byte 1), then the value of a write, 0x00
// for a read, and the trailing 0x00 of a write.
void fill_request(uint16_t port, uint8_t value)
{
    input_block[0] = static_cast<uint8_t>(port >> 8);
    input_block[1] = static_cast<uint8_t>(port & 0xFF);
    input_block[2] = value;
    input_block[3] = 0x00;
    output_block[0] = 0x00;
}

class DriverPort final : public PortIo {
public:
    uint8_t port_read(uint16_t port) override
    {
        DWORD returned = 0;
        port_driver_lock();
        fill_request(port, 0x00);
        // A failed request copies nothing back: byte 0 stays 0x00.
        windows_calls().device_io_control(device_handle, IOCTL_PORT_IN, input_block, IOCTL_PORT_IN_INPUT_LENGTH,
                                          output_block, PORT_BLOCK_SIZE, &returned, nullptr);
        const uint8_t value = output_block[0];
        port_driver_unlock();
        return value;
    }

    void port_write(uint16_t port, uint8_t value) override
    {
        DWORD returned = 0;
        port_driver_lock();
        fill_request(port, value);
        // A write that fails is lost without notice.
        windows_calls().device_io_control(device_handle, IOCTL_PORT_OUT, input_block, IOCTL_PORT_OUT_INPUT_LENGTH,
                                          output_block, PORT_BLOCK_SIZE, &returned, nullptr);
        port_driver_unlock();
    }
};

DriverPort driver_port;

} // namespace

HANDLE port_device_handle() { return device_handle; }

void port_set_device_handle(HANDLE handle) { device_handle = handle; }

bool port_device_handle_valid() { return device_handle != nullptr && device_handle != INVALID_HANDLE_VALUE; }

PortIo* port_windows_backend() { return &driver_port; }

void port_driver_lock() { AcquireSRWLockExclusive(&driver_lock); }

void port_driver_unlock() { ReleaseSRWLockExclusive(&driver_lock); }
