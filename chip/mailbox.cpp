#include "chip/mailbox.h"

#include "port/port_io.h"

namespace {
uint8_t request_buffer[MBX_REQUEST_SIZE];
uint8_t reply_buffer[MBX_REPLY_SIZE];
} // namespace

uint8_t* mbx_request_buffer() { return request_buffer; }

const uint8_t* mbx_reply_buffer() { return reply_buffer; }

void mbx_wait_ibf_clear()
{
    for (uint32_t reads = 0; reads < MBX_IBF_POLL_LIMIT; ++reads) {
        if ((port_read(MBX_PORT_COMMAND) & MBX_STATUS_IBF) == 0) return;
    }
}

void mbx_wait_obf_set()
{
    for (uint32_t reads = 0; reads < MBX_OBF_POLL_LIMIT; ++reads) {
        if ((port_read(MBX_PORT_COMMAND) & MBX_STATUS_OBF) != 0) return;
    }
}

namespace {
// Every byte the host writes, command or data, is preceded by a drain read
// that takes any stale byte the chip left in the data port.
void send_byte(uint16_t port, uint8_t value)
{
    mbx_wait_ibf_clear();
    (void)port_read(MBX_PORT_DATA);
    port_write(port, value);
    mbx_wait_ibf_clear();
}
} // namespace

void mbx_send_command(uint8_t command) { send_byte(MBX_PORT_COMMAND, command); }

void mbx_send_data(uint8_t value) { send_byte(MBX_PORT_DATA, value); }

uint8_t mbx_read_data()
{
    mbx_wait_obf_set();
    return port_read(MBX_PORT_DATA);
}

void mbx_write_request(const uint8_t* buffer, uint8_t length)
{
    mbx_send_command(MBX_CMD_WRITE_REQUEST);
    mbx_send_data(length);
    for (uint8_t i = 0; i < length; ++i) mbx_send_data(buffer[i]);
}

uint8_t mbx_execute(uint8_t function)
{
    mbx_send_command(MBX_CMD_EXECUTE);
    mbx_send_data(function);
    return mbx_read_data();
}

uint8_t mbx_read_reply()
{
    mbx_send_command(MBX_CMD_READ_REPLY);
    uint8_t count = mbx_read_data();
    if (count > MBX_REPLY_SIZE) count = MBX_REPLY_SIZE;
    for (uint8_t i = 0; i < count; ++i) reply_buffer[i] = mbx_read_data();
    return count;
}

bool mbx_exchange(uint8_t function, std::initializer_list<uint8_t> request)
{
    uint8_t length = 0;
    for (uint8_t byte : request) request_buffer[length++] = byte;
    mbx_write_request(request_buffer, length);
    return mbx_execute(function) == MBX_ACK;
}
