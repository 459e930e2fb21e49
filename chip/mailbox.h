// The byte mailbox between host and chip: command port 0x6E, data port 0x6A.
// The transport frames bytes only; it never retries, sleeps or prints.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

constexpr uint16_t MBX_PORT_COMMAND = 0x6E;
constexpr uint16_t MBX_PORT_DATA = 0x6A;

// Status bits read from the command port.
constexpr uint8_t MBX_STATUS_OBF = 0x01; // the chip has put a byte in the data port
constexpr uint8_t MBX_STATUS_IBF = 0x02; // the chip has not yet taken the host's last byte

// The six command bytes, the only values ever written to the command port.
constexpr uint8_t MBX_CMD_EXECUTE = 0x70;
constexpr uint8_t MBX_CMD_WRITE_REQUEST = 0x71;
constexpr uint8_t MBX_CMD_READ_REPLY = 0x72;
constexpr uint8_t MBX_CMD_ENTER_DBGR = 0x73;
constexpr uint8_t MBX_CMD_FLASH_BEGIN = 0x75;
constexpr uint8_t MBX_CMD_FLASH_END = 0x76;

// Function codes, sent on the data port after MBX_CMD_EXECUTE.
constexpr uint8_t MBX_FN_WRITE = 0x00;
constexpr uint8_t MBX_FN_READ = 0x01;
constexpr uint8_t MBX_FN_VERSION = 0x02;
constexpr uint8_t MBX_FN_SPI_ID = 0x03;
constexpr uint8_t MBX_FN_FLASH_READ = 0x10;

// Status byte of a function that the chip accepted and carried out.
constexpr uint8_t MBX_ACK = 0xCC;

// Largest number of status reads of one OBF wait.
constexpr uint32_t MBX_OBF_POLL_LIMIT = 50000;
// Largest number of status reads of one IBF wait. A chip whose command port
// reads 0xFF must end every operation: at the bound the send goes on and the
// caller's attempt fails through its missing ACK or answer.
constexpr uint32_t MBX_IBF_POLL_LIMIT = MBX_OBF_POLL_LIMIT;

// Waits in a row that read their whole bound without the chip moving (an
// IBF wait that ends as it should breaks a run of IBF waits, an OBF wait one
// of OBF waits). A live chip takes a byte or puts one out within
// microseconds; a chip whose mailbox sat still through this many bounds in a
// row (at least 3.2 s at 1 us per read) is gone. From then on the transport
// leaves the ports alone: every wait ends at once, a read yields 0x00, a
// write does nothing, so every operation fails fast instead of spending
// another 50,000 reads on each wait of each of its retries.
constexpr uint32_t MBX_SILENT_WAIT_LIMIT = 64;

// Size of the request buffer: the length byte on the wire limits a request
// to 255 bytes; the tool uses at most 18.
constexpr size_t MBX_REQUEST_SIZE = 255;
// Size of the reply buffer and the most reply bytes one fetch stores.
constexpr size_t MBX_REPLY_SIZE = 32;

// The process-wide request buffer, filled by callers before mbx_write_request.
uint8_t* mbx_request_buffer();
// The process-wide reply buffer; never cleared, bytes past the latest count
// keep the values of an earlier reply.
const uint8_t* mbx_reply_buffer();

// Polls the command port until IBF reads clear, at most MBX_IBF_POLL_LIMIT reads.
void mbx_wait_ibf_clear();
// Polls the command port until OBF reads set, at most MBX_OBF_POLL_LIMIT reads.
void mbx_wait_obf_set();
// IBF wait, drain read of the data port, command byte, IBF wait.
void mbx_send_command(uint8_t command);
// IBF wait, drain read of the data port, data byte, IBF wait.
void mbx_send_data(uint8_t value);
// OBF wait, then one read of the data port; the value read.
uint8_t mbx_read_data();
// Stages length bytes of buffer as the request for the next function.
void mbx_write_request(const uint8_t* buffer, uint8_t length);
// Runs a chip function on the staged request; the chip's status byte (MBX_ACK on success).
uint8_t mbx_execute(uint8_t function);
// Fetches the reply into the reply buffer; the byte count after the cap, 0..32.
uint8_t mbx_read_reply();

// True once MBX_SILENT_WAIT_LIMIT waits in a row reached their
// bound; the transport has stopped touching the ports for the rest of the run.
bool mbx_chip_silent();
// Executes in a row whose status was not ACK (0 after an ACK).
uint32_t mbx_unacknowledged_in_row();
// Executes since the start of the run whose status was not ACK.
uint64_t mbx_unacknowledged_total();
// Port accesses the transport has made since the start of the run.
uint64_t mbx_port_accesses();
// Forgets the silence and the counts, for a new run (and for tests).
void mbx_reset_health();

// One exchange: stages request in the request buffer, then runs function on
// it. True when the chip answered ACK. No reply is fetched.
bool mbx_exchange(uint8_t function, std::initializer_list<uint8_t> request);
