#include "port/port_windows.h"

#include <cstring>

#include "port/windows_calls.h"

namespace {

HANDLE device_handle = nullptr;

// Shared by every request; cleared in full before each one so that nothing of
// an earlier request can reach the driver or come back as an answer.
uint8_t input_block[PORT_BLOCK_SIZE];
uint8_t output_block[PORT_BLOCK_SIZE];

void clear_blocks()
{
    memset(input_block, 0, sizeof input_block);
    memset(output_block, 0, sizeof output_block);
}

void put_port(uint16_t port)
{
    // The driver forms the port as byte 0 times 256 plus byte 1.
    input_block[0] = static_cast<uint8_t>(port >> 8);
    input_block[1] = static_cast<uint8_t>(port & 0xFF);
}

class DriverPort final : public PortIo {
public:
    uint8_t port_read(uint16_t port) override
    {
        clear_blocks();
        put_port(port);
        DWORD returned = 0;
        // A failed request copies nothing back: byte 0 stays 0x00.
        windows_calls().device_io_control(device_handle, IOCTL_PORT_IN, input_block, IOCTL_PORT_IN_INPUT_LENGTH,
                                          output_block, PORT_BLOCK_SIZE, &returned, nullptr);
        return output_block[0];
    }

    void port_write(uint16_t port, uint8_t value) override
    {
        clear_blocks();
        put_port(port);
        input_block[2] = value;
        DWORD returned = 0;
        // A write that fails is lost without notice.
        windows_calls().device_io_control(device_handle, IOCTL_PORT_OUT, input_block, IOCTL_PORT_OUT_INPUT_LENGTH,
                                          output_block, PORT_BLOCK_SIZE, &returned, nullptr);
    }
};

DriverPort driver_port;

} // namespace

HANDLE port_device_handle() { return device_handle; }

void port_set_device_handle(HANDLE handle) { device_handle = handle; }

bool port_device_handle_valid() { return device_handle != nullptr && device_handle != INVALID_HANDLE_VALUE; }

PortIo* port_windows_backend() { return &driver_port; }
