// The simulated 5937, part one: the port decoder, the mailbox (status
// register, input state machine, output queue), the chip functions and the
// fault plan. The register file, follow mode and the flash engine are in
// sim_registers.cpp, the state file in sim_state.cpp.
#include "sim/sim_chip.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/sim_map.h"

namespace sim {

SimChip::SimChip(FaultPlan plan) : plan_(std::move(plan)), rng_state_(plan_.seed)
{
    flash_.fill(0xFF);
    load_firmware();
}

// ---------------------------------------------------------------------------
// Port decoder

uint8_t SimChip::port_read(uint16_t port)
{
    ++counters_.port_reads;
    switch (port) {
    case PORT_MBX_COMMAND: return status_read();
    case PORT_MBX_DATA: return data_read();
    case PORT_CONFIG_A:
    case PORT_CONFIG_A + 1:
    case PORT_CONFIG_B:
    case PORT_CONFIG_B + 1: return config_read(port);
    default:
        violation("read of port 0x%04x, which the chip does not decode", port);
        return BUS_IDLE;
    }
}

void SimChip::port_write(uint16_t port, uint8_t value)
{
    ++counters_.port_writes;
    switch (port) {
    case PORT_MBX_COMMAND:
    case PORT_MBX_DATA: host_byte(port, value); return;
    case PORT_CONFIG_A:
    case PORT_CONFIG_A + 1:
    case PORT_CONFIG_B:
    case PORT_CONFIG_B + 1: config_write(port, value); return;
    default: violation("write of 0x%02x to port 0x%04x, which the chip does not decode", value, port);
    }
}

// ---------------------------------------------------------------------------
// Configuration port pair: only the pair named in the plan answers; the
// other pair, like an empty bus, reads 0xFF.

uint8_t SimChip::config_read(uint16_t port) const
{
    uint16_t index_port = plan_.config_port;
    if (index_port == 0 || (port != index_port && port != index_port + 1)) return BUS_IDLE;
    if (port == index_port) return config_index_;
    if (config_index_ == CONFIG_CHIP_ID_HIGH) return static_cast<uint8_t>(plan_.chip_id >> 8);
    if (config_index_ == CONFIG_CHIP_ID_LOW) return static_cast<uint8_t>(plan_.chip_id & 0xFF);
    return 0x00;
}

void SimChip::config_write(uint16_t port, uint8_t value)
{
    // The data port's registers are read-only ID bytes; only the index latches.
    if (plan_.config_port != 0 && port == plan_.config_port) config_index_ = value;
}

// ---------------------------------------------------------------------------
// Mailbox status register. Each status read counts down the IBF latency of
// the host's last byte and the OBF latency of the byte at the data port.

uint8_t SimChip::status_read()
{
    uint8_t status = 0;
    if (plan_.ibf_stuck || ibf_countdown_ > 0) status |= STATUS_IBF;
    if (ibf_countdown_ > 0) --ibf_countdown_;
    if (out_count_ > 0) {
        if (obf_countdown_ > 0) {
            --obf_countdown_;
        } else if (!plan_.obf_never_set) {
            status |= STATUS_OBF;
            obf_shown_ = true;
        }
    }
    return status;
}

// The data port gives the front byte of the output queue; with nothing
// queued it keeps giving the last byte it gave (0 after power-on), which is
// what the host's drain reads usually see.
uint8_t SimChip::data_read()
{
    if (out_count_ == 0) return data_latch_;
    uint8_t value = out_value_[out_head_];
    bool answer = out_answer_[out_head_];
    if (answer && !obf_shown_ && !plan_.obf_never_set) {
        violation("answer byte 0x%02x read from 0x6A before OBF was shown", value);
    }
    out_head_ = (out_head_ + 1) % OUT_QUEUE_SIZE;
    --out_count_;
    data_latch_ = value;
    if (out_count_ > 0) obf_countdown_ = latency(plan_.obf_latency_reads, plan_.obf_latency_reads_max);
    obf_shown_ = false;
    return value;
}

void SimChip::queue_byte(uint8_t value, bool answer)
{
    if (out_count_ == OUT_QUEUE_SIZE) {
        violation("output queue full: the host left %zu bytes unread", out_count_);
        return;
    }
    if (out_count_ == 0) {
        obf_countdown_ = latency(plan_.obf_latency_reads, plan_.obf_latency_reads_max);
        obf_shown_ = false;
    }
    size_t tail = (out_head_ + out_count_) % OUT_QUEUE_SIZE;
    out_value_[tail] = value;
    out_answer_[tail] = answer;
    ++out_count_;
}

// A byte from the host on either mailbox port.
void SimChip::host_byte(uint16_t port, uint8_t value)
{
    if (port == PORT_MBX_COMMAND) ++counters_.commands[value];
    if (plan_.ibf_stuck) {
        // The input is jammed: the chip never takes the byte. The host may
        // write after its own IBF bound, so this is not held against it.
        ++counters_.writes_while_ibf_stuck;
        return;
    }
    if (ibf_countdown_ > 0) {
        violation("write of 0x%02x to port 0x%02x while IBF was set", value, port);
    }
    ibf_countdown_ = latency(plan_.ibf_latency_reads, plan_.ibf_latency_reads_max);
    if (port == PORT_MBX_COMMAND) {
        mailbox_command(value);
    } else {
        mailbox_data(value);
    }
}

// ---------------------------------------------------------------------------
// Mailbox input state machine

namespace {
const char* expecting(uint8_t state)
{
    switch (state) {
    case 1: return "a request length was expected";
    case 2: return "request bytes were still expected";
    case 3: return "a function code was expected";
    default: return "";
    }
}
} // namespace

void SimChip::mailbox_command(uint8_t command)
{
    if (mbx_state_ != MailboxState::Idle) {
        violation("command 0x%02x while %s", command, expecting(static_cast<uint8_t>(mbx_state_)));
        mbx_state_ = MailboxState::Idle;
    }
    switch (command) {
    case CMD_EXECUTE: mbx_state_ = MailboxState::FunctionCode; break;
    case CMD_WRITE_REQUEST:
        request_length_ = 0;
        request_expected_ = 0;
        mbx_state_ = MailboxState::RequestLength;
        break;
    case CMD_READ_REPLY: send_reply(); break;
    case CMD_ENTER_DBGR: enter_dbgr(); break;
    case CMD_FLASH_BEGIN:
        job_open_ = true;
        counters_.flash_begin_at = static_cast<int64_t>(counters_.executes);
        break;
    case CMD_FLASH_END:
        if (!job_open_) violation("job end marker 0x76 without a job begin marker 0x75");
        job_open_ = false;
        counters_.flash_end_at = static_cast<int64_t>(counters_.executes);
        break;
    default: violation("unknown command byte 0x%02x", command);
    }
}

void SimChip::mailbox_data(uint8_t value)
{
    switch (mbx_state_) {
    case MailboxState::Idle: violation("data byte 0x%02x with no command expecting one", value); return;
    case MailboxState::RequestLength:
        request_expected_ = value;
        if (value > MAX_REQUEST) violation("request of %u bytes, longer than %zu", value, MAX_REQUEST);
        mbx_state_ = value == 0 ? MailboxState::Idle : MailboxState::RequestBytes;
        return;
    case MailboxState::RequestBytes:
        request_[request_length_++] = value;
        if (request_length_ == request_expected_) mbx_state_ = MailboxState::Idle;
        return;
    case MailboxState::FunctionCode:
        mbx_state_ = MailboxState::Idle;
        execute(value);
        return;
    }
}

// 0x72: the count byte, then the reply bytes of the last function that had
// one. The host reads the count and at most 32 bytes with an OBF wait each;
// bytes beyond those are surplus that its drain reads may take.
void SimChip::send_reply()
{
    size_t count = plan_.reply_count_override != 0 ? plan_.reply_count_override : reply_length_;
    queue_byte(static_cast<uint8_t>(count), true);
    for (size_t i = 0; i < count; ++i) {
        uint8_t value = i < reply_length_ ? reply_[i] : REPLY_FILLER;
        queue_byte(value, i < HOST_REPLY_CAP);
    }
}

// 0x73: the chip halts its firmware and answers 0xAA; any other answer (from
// the plan) means it did not enter DBGR.
void SimChip::enter_dbgr()
{
    uint8_t answer = plan_.dbgr_answer_override ? plan_.dbgr_answer : DBGR_ANSWER;
    if (answer == DBGR_ANSWER) {
        if (!dbgr_) ++counters_.dbgr_entries;
        set_modes(true, follow_);
    }
    queue_byte(answer, true);
}

// ---------------------------------------------------------------------------
// Chip functions. A function that the chip cannot carry out, for a fault of
// the host or an injected one, answers a status other than ACK and changes
// nothing; the last reply stays for 0x72.

void SimChip::execute(uint8_t function)
{
    ++counters_.executes;
    ++counters_.executes_by_function[function];
    uint8_t status = carry_out(function);
    if (status != ACK) ++counters_.nacks;
    queue_byte(status, true);
}

uint8_t SimChip::carry_out(uint8_t function)
{
    switch (function) {
    case FN_WRITE:
    case FN_READ:
    case FN_VERSION:
    case FN_SPI_ID:
    case FN_FLASH_READ: break;
    default: violation("unknown function code 0x%02x", function); return STATUS_REJECTED;
    }
    if (!request_fits(function)) {
        // A request over the limit was reported when it was staged.
        if (request_expected_ <= MAX_REQUEST) {
            violation("function 0x%02x with a malformed request of %zu bytes", function, request_length_);
        }
        return STATUS_REJECTED;
    }
    uint8_t status = ACK;
    if (injected_nack(function, status)) {
        ++counters_.injected_nacks;
        return status;
    }
    switch (function) {
    case FN_WRITE: return fn_write();
    case FN_READ: return fn_read();
    case FN_VERSION: return fn_version();
    case FN_SPI_ID: return fn_spi_id();
    default: return fn_flash_read();
    }
}

namespace {
uint16_t request_address(const uint8_t* request) { return static_cast<uint16_t>(request[0] << 8 | request[1]); }
} // namespace

// The shapes of request each function takes: a register range inside
// 0xFF00..0xFFFF, or the data address 0x0000 with its fixed length.
bool SimChip::request_fits(uint8_t function) const
{
    size_t n = request_length_;
    if (n != request_expected_ || n > MAX_REQUEST) return false; // cut short or too long
    const uint8_t* r = request_.data();
    switch (function) {
    case FN_WRITE: {
        if (n < 3) return false;
        uint16_t address = request_address(r);
        if (address == DATA_ADDRESS) return n == 2 + CHUNK;
        return address >= REGISTER_BASE && address + (n - 2) - 1 <= 0xFFFF;
    }
    case FN_READ: {
        if (n != 2) return false;
        uint16_t address = request_address(r);
        return address == DATA_ADDRESS || address >= REGISTER_BASE;
    }
    case FN_VERSION: return n == 1 && r[0] == VERSION_REQUEST;
    case FN_SPI_ID: return n == 2 && request_address(r) == DATA_ADDRESS;
    case FN_FLASH_READ: return n == 0 || (n == 2 && request_address(r) == DATA_ADDRESS);
    default: return false;
    }
}

bool SimChip::injected_nack(uint8_t function, uint8_t& status)
{
    uint32_t nth = counters_.executes_by_function[function];
    for (const NackFault& fault : plan_.nack) {
        if (fault.function == function && fault.nth == nth) {
            status = fault.status;
            return true;
        }
    }
    if (plan_.nack_all_after != 0 && counters_.executes > plan_.nack_all_after) {
        status = STATUS_REJECTED;
        return true;
    }
    if (plan_.nack_probability > 0.0 && next_random() < plan_.nack_probability) {
        status = STATUS_REJECTED;
        return true;
    }
    return false;
}

// Status reads that one handshake takes: min, or a draw from min..max.
uint32_t SimChip::latency(uint32_t min, uint32_t max)
{
    uint32_t reads = min;
    if (max > min) reads += static_cast<uint32_t>(next_random() * (static_cast<double>(max - min) + 1.0));
    if (reads > 0) ++counters_.slow_handshakes;
    return reads;
}

void SimChip::set_reply(const uint8_t* bytes, size_t count)
{
    std::memcpy(reply_.data(), bytes, count);
    reply_length_ = count;
}

uint8_t SimChip::fn_write()
{
    uint16_t address = request_address(request_.data());
    if (address == DATA_ADDRESS) return program_chunk(request_.data() + 2) ? ACK : STATUS_REJECTED;
    register_write(address, request_.data() + 2, request_length_ - 2);
    return ACK;
}

uint8_t SimChip::fn_read()
{
    uint16_t address = request_address(request_.data());
    uint8_t value = 0;
    if (address == DATA_ADDRESS) {
        if (command_ != FlashCommand::ReadStatus) {
            violation("flash status read without a read-status command");
            return STATUS_REJECTED;
        }
        value = static_cast<uint8_t>((write_enable_ ? FLASH_STATUS_WRITE_ENABLE : 0) |
                                     (erase_busy_ ? FLASH_STATUS_BUSY : 0));
    } else {
        value = register_read(address);
    }
    set_reply(&value, 1);
    return ACK;
}

// The running firmware answers the version function; a halted chip (DBGR)
// or one without firmware in flash does not.
uint8_t SimChip::fn_version()
{
    if (dbgr_ || !firmware_valid_) return STATUS_REJECTED;
    uint16_t version = running_version_;
    bool stale = plan_.version_never_matches ||
                 counters_.resets_with_firmware < plan_.version_matches_after_resets;
    if (stale) version ^= STALE_VERSION_FLIP;
    uint8_t reply[2] = {static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version & 0xFF)};
    set_reply(reply, 2);
    ++counters_.version_queries;
    return ACK;
}

uint8_t SimChip::fn_spi_id()
{
    if (command_ != FlashCommand::ReadId) {
        violation("SPI_ID without a read-ID command");
        return STATUS_REJECTED;
    }
    set_reply(plan_.spi_id.data(), plan_.spi_id.size());
    return ACK;
}

uint8_t SimChip::fn_flash_read()
{
    if (command_ != FlashCommand::Read) {
        violation("flash read without a running read command");
        return STATUS_REJECTED;
    }
    if (!read_started_ && request_length_ == 0) {
        violation("empty read request before the first chunk of a read");
        return STATUS_REJECTED;
    }
    uint8_t chunk[CHUNK];
    for (size_t i = 0; i < CHUNK; ++i) chunk[i] = flash_[static_cast<uint16_t>(flash_pointer_ + i)];
    // One read of a programmed signature block comes back with a byte flipped.
    bool covers_signature = flash_pointer_ <= SIGNATURE_START && SIGNATURE_START < flash_pointer_ + CHUNK;
    if (plan_.corrupt_signature_readback_once && !corrupt_readback_done_ && covers_signature) {
        bool programmed = false;
        for (size_t a = SIGNATURE_START; a < SIGNATURE_START + CHUNK; ++a) programmed |= flash_[a] != 0xFF;
        if (programmed) {
            chunk[SIGNATURE_START - flash_pointer_] ^= 0xFF;
            corrupt_readback_done_ = true;
        }
    }
    set_reply(chunk, CHUNK);
    flash_pointer_ = static_cast<uint16_t>(flash_pointer_ + CHUNK);
    read_started_ = true;
    ++counters_.chunks_read;
    return ACK;
}

// ---------------------------------------------------------------------------
// Violations and the plan's random source

void SimChip::violation(const char* format, ...)
{
    ++counters_.violation_count;
    if (violations_.size() >= MAX_VIOLATION_TEXTS) return;
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    violations_.emplace_back(text);
}

// splitmix64: a fixed sequence for each seed, no allocation.
double SimChip::next_random()
{
    uint64_t z = (rng_state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// ---------------------------------------------------------------------------
// Accessors

std::array<uint8_t, SIM_FLASH_SIZE>& SimChip::flash() { return flash_; }
const std::array<uint8_t, SIM_FLASH_SIZE>& SimChip::flash() const { return flash_; }
void SimChip::power_on() { load_firmware(); }
bool SimChip::in_dbgr() const { return dbgr_; }
bool SimChip::in_follow() const { return follow_; }
uint16_t SimChip::running_version() const { return running_version_; }
bool SimChip::runs_firmware() const { return firmware_valid_; }
const std::vector<std::string>& SimChip::violations() const { return violations_; }
const SimCounters& SimChip::counters() const { return counters_; }
FaultPlan& SimChip::plan() { return plan_; }
void SimChip::set_flash_listener(FlashListener* listener) { flash_listener_ = listener; }

} // namespace sim
