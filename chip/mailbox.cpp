#include "chip/mailbox.h"

#include "port/port_io.h"

namespace {

// What the waits and the statuses have shown of the chip since the run began.
struct Health {
    uint32_t ibf_bounds_in_row = 0;
    uint32_t obf_bounds_in_row = 0;
    bool silent = false;
    uint32_t unacknowledged_in_row = 0;
    uint64_t unacknowledged_total = 0;
    uint64_t accesses = 0;
};

// The transport's state. The two buffers live as long as the process (the
// reply buffer is never cleared); the health belongs to one run and is
// forgotten as a whole when the next begins.
struct MailboxState {
    uint8_t request_buffer[MBX_REQUEST_SIZE];
    uint8_t reply_buffer[MBX_REPLY_SIZE];
    Health health;
};

MailboxState mailbox;

Health& health() { return mailbox.health; }

// A wait ended: either the chip moved, or the wait read its whole bound. A
// wait that ends as it should clears only the run of its own kind: a dead
// chip whose status reads 0x00 clears every IBF wait and fails every OBF
// wait. The two runs together count towards the silence.
void note_wait(uint32_t& bounds_in_row, bool reached_bound)
{
    if (!reached_bound) {
        bounds_in_row = 0;
        return;
    }
    ++bounds_in_row;
    if (health().ibf_bounds_in_row + health().obf_bounds_in_row >= MBX_SILENT_WAIT_LIMIT) health().silent = true;
}

// Port access, counted.
uint8_t read_port(uint16_t port)
{
    ++health().accesses;
    return port_read(port);
}

void write_port(uint16_t port, uint8_t value)
{
    ++health().accesses;
    port_write(port, value);
}
} // namespace

uint8_t* mbx_request_buffer() { return mailbox.request_buffer; }

const uint8_t* mbx_reply_buffer() { return mailbox.reply_buffer; }

bool mbx_chip_silent() { return health().silent; }

uint32_t mbx_unacknowledged_in_row() { return health().unacknowledged_in_row; }

uint64_t mbx_unacknowledged_total() { return health().unacknowledged_total; }

uint64_t mbx_port_accesses() { return health().accesses; }

void mbx_reset_health() { mailbox.health = Health{}; }

void mbx_wait_ibf_clear()
{
    if (health().silent) return;
    for (uint32_t reads = 0; reads < MBX_IBF_POLL_LIMIT; ++reads) {
        if ((read_port(MBX_PORT_COMMAND) & MBX_STATUS_IBF) == 0) {
            note_wait(health().ibf_bounds_in_row, false);
            return;
        }
    }
    note_wait(health().ibf_bounds_in_row, true);
}

void mbx_wait_obf_set()
{
    if (health().silent) return;
    for (uint32_t reads = 0; reads < MBX_OBF_POLL_LIMIT; ++reads) {
        if ((read_port(MBX_PORT_COMMAND) & MBX_STATUS_OBF) != 0) {
            note_wait(health().obf_bounds_in_row, false);
            return;
        }
    }
    note_wait(health().obf_bounds_in_row, true);
}

namespace {
// Every byte the host writes, command or data, is preceded by a drain read
// that takes any stale byte the chip left in the data port. A chip that has
// fallen silent (at the latest in the wait before) is sent nothing.
void send_byte(uint16_t port, uint8_t value)
{
    mbx_wait_ibf_clear();
    if (health().silent) return;
    (void)read_port(MBX_PORT_DATA);
    write_port(port, value);
    mbx_wait_ibf_clear();
}
} // namespace

void mbx_send_command(uint8_t command) { send_byte(MBX_PORT_COMMAND, command); }

void mbx_send_data(uint8_t value) { send_byte(MBX_PORT_DATA, value); }

uint8_t mbx_read_data()
{
    mbx_wait_obf_set();
    return health().silent ? 0x00 : read_port(MBX_PORT_DATA);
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
    const uint8_t status = mbx_read_data();
    if (status == MBX_ACK) {
        health().unacknowledged_in_row = 0;
    } else {
        ++health().unacknowledged_in_row;
        ++health().unacknowledged_total;
    }
    return status;
}

uint8_t mbx_read_reply()
{
    mbx_send_command(MBX_CMD_READ_REPLY);
    uint8_t count = mbx_read_data();
    if (count > MBX_REPLY_SIZE) count = MBX_REPLY_SIZE;
    for (uint8_t i = 0; i < count; ++i) mailbox.reply_buffer[i] = mbx_read_data();
    return count;
}

bool mbx_exchange(uint8_t function, std::initializer_list<uint8_t> request)
{
    uint8_t length = 0;
    for (uint8_t byte : request) mailbox.request_buffer[length++] = byte;
    mbx_write_request(mailbox.request_buffer, length);
    return mbx_execute(function) == MBX_ACK;
}
