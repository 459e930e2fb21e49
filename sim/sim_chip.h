// The simulated 5937 chip: a PortIo that models the configuration port pair,
// the mailbox handshake, the chip functions, the registers, DBGR, follow mode,
// the flash command indices and a 64 KB NOR flash. It records every protocol
// violation by the host instead of hiding it, and injects faults from a plan.
//
// How it behaves where the host relies on nothing in particular:
// - ChipMain/ChipSub read 0x59/0x37 in DBGR and 0x00 otherwise; SCSR reads
//   0x00; SMSR 0x00 (0x40 with smsr_bit6_stuck); 0xFF88 reads its written
//   bits 0xE5 with 0xFFE1's bits 0x0F; 0xFFE0 its written bits 0x38 with
//   bit 2 set; other registers read as last written (0x00 after a reset).
// - The watchdog reset (unlock, 0xFFD1 = 0x60, 0xFFE0 = 0xFF, SMSR = 0x10,
//   0xFFE1 with 0xF7 set, in this order) fires on its last write: the chip
//   loads the firmware from flash and stays in DBGR; follow mode, the flash
//   command, the write-enable latch and the registers start afresh.
// - The version function answers only outside DBGR and only when the flash
//   held "KXR" at 64..66 at the last reset or power-on; otherwise 0x00.
// - A flash command outside follow mode is recorded and still carried out.
// - The write-enable latch drops when an erase finishes and when a program
//   command that wrote data ends (at the next command or leaving follow
//   mode); it stays set through all the chunks of one program command.
// - Commands to the flash while an erase runs are ignored, except the status
//   read; all but write enable and the erase commands are also recorded.
// - The flash listener hears of every change a real flash keeps over a power
//   cut: an erase that finished, a program chunk that completed a page or
//   wrote the signature block (64..79), and the end of a program command
//   whose data it has not yet heard of. A page whose program command is cut
//   off part-way is the only change it may miss.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "port/port_io.h"

namespace sim {

constexpr size_t SIM_FLASH_SIZE = 65536;

// One fault: the n-th execute (1-based, counted per function code) of
// `function` is answered with `status` instead of ACK and not carried out.
struct NackFault {
    uint8_t function;
    uint32_t nth;
    uint8_t status = 0x00;
};

// Faults to inject, given at construction (plan() may change them later). The
// defaults describe a healthy chip. A function the chip does not carry out,
// by a fault or for a bad request, answers a status other than ACK (0x00
// unless a NackFault names another) and changes nothing.
struct FaultPlan {
    uint64_t seed = 1;                    // seeds the draws of nack_probability and of the latency ranges

    // Missing ACKs, on each execute of a well-formed request: first the exact
    // faults, then nack_all_after, then a draw against nack_probability.
    std::vector<NackFault> nack;          // exact exchanges without ACK
    double nack_probability = 0.0;        // chance that an execute, any function, answers 0x00
    uint32_t nack_all_after = 0;          // 0: off; else every execute after the first N answers 0x00 (a chip that stops answering)

    // DBGR.
    bool dbgr_answer_override = false;
    uint8_t dbgr_answer = 0xAA;           // answer to 0x73 when overridden; anything but 0xAA leaves the chip out of DBGR

    // Mailbox lines.
    bool obf_never_set = false;           // OBF reads clear; the data port still gives the queued bytes
    bool ibf_stuck = false;               // IBF reads set on every status read and the chip takes no host byte (not a violation)
    uint32_t ibf_latency_reads = 0;       // status reads with IBF set after each host write; a write before it clears is a violation
    uint32_t obf_latency_reads = 0;       // status reads with OBF clear before each queued byte shows
    uint32_t ibf_latency_reads_max = 0;   // above ibf_latency_reads: each latency drawn from ibf_latency_reads..this
    uint32_t obf_latency_reads_max = 0;   // the same for OBF

    // Follow mode and flash.
    std::array<uint8_t, 3> spi_id = {0xFF, 0xFF, 0xFE}; // reply of SPI_ID after flash command 2
    bool fffc_bit0_stuck = false;         // 0xFFFC bit 0 reads 1 always, in follow mode or not
    uint32_t erase_busy_polls = 3;        // reads of 0xFFFF with bit 4 set; the next read finishes the erase
    bool erase_never_finishes = false;    // bit 4 stays set and the array is never erased
    int corrupt_program_page = -1;        // the first program of this page's byte at corrupt_program_offset
    uint8_t corrupt_program_offset = 0;   // programs the data with bit 0 flipped (the byte then differs)
    bool corrupt_signature_readback_once = false; // the first read of flash byte 64 while 64..79 are not
                                                  // all 0xFF returns it inverted (XOR 0xFF)
    bool write_enable_stuck_off = false;  // index 4 never sets the latch: status bit 1 reads 0, erase and program do nothing

    // Registers and reset.
    bool smsr_bit6_stuck = false;         // SMSR reads 0x40 instead of 0x00
    bool ff88_override_enabled = false;   // 0xFF88 reads ff88_value_override
    uint8_t ff88_value_override = 0;
    bool ffe0_override_enabled = false;   // 0xFFE0 reads ffe0_value_override
    uint8_t ffe0_value_override = 0;
    bool version_never_matches = false;   // the version function reports the loaded version with bit 0 flipped
    uint32_t version_matches_after_resets = 0; // the same until the K-th watchdog reset that found "KXR" in flash
    uint32_t still_in_dbgr_resets = 0;    // the first K DBGR exits (0x10 to 0xFFC4) that follow a watchdog reset
                                          // are acknowledged and ignored; a reset with no exit after it uses none

    // Every 0x72 reports this count when nonzero and queues that many bytes
    // (the real reply first, then 0x00). Bytes past the host's 32 stay queued
    // for its drain reads.
    uint8_t reply_count_override = 0;

    // Configuration port pair: which index port answers (0x2E, 0x4E, or 0
    // for none; a pair that does not answer reads 0xFF) and the chip ID at
    // indexes 0x20/0x21.
    uint16_t config_port = 0x2E;
    uint16_t chip_id = 0x5937;
};

// What the host did, for assertions.
struct SimCounters {
    uint64_t port_reads = 0;               // every port, configuration pair included
    uint64_t port_writes = 0;
    uint64_t executes = 0;                 // function codes received after 0x70, answered or not
    std::array<uint32_t, 256> executes_by_function{};
    std::array<uint32_t, 256> commands{};  // command bytes written to 0x6E, by value (also those a stuck IBF dropped)
    uint32_t watchdog_resets = 0;
    uint32_t chip_erases = 0;              // erases started (with write enable), finished or not
    uint32_t sector_erases = 0;
    uint32_t version_queries = 0;          // version functions answered with ACK
    // Order of the job markers: the value of `executes` when 0x75 / 0x76 was
    // last seen (-1: never); 0x76 came after 0x75 when flash_end_at >= flash_begin_at.
    int64_t flash_begin_at = -1;
    int64_t flash_end_at = -1;

    uint64_t nacks = 0;                    // executes answered with a status other than ACK
    uint64_t injected_nacks = 0;           // of those, the ones the plan's ACK faults made
    uint64_t slow_handshakes = 0;          // host bytes and queued bytes that the plan's latency delayed
    uint64_t violation_count = 0;          // every violation, also past the stored texts
    uint64_t writes_while_ibf_stuck = 0;   // host bytes the jammed input never took (not violations)
    uint32_t dbgr_entries = 0;             // 0x73 that took a chip outside DBGR into it
    uint32_t dbgr_exits = 0;               // 0x10 to 0xFFC4 that left DBGR
    uint32_t ignored_dbgr_exits = 0;       // exits swallowed by still_in_dbgr_resets
    uint32_t follow_entries = 0;
    uint32_t follow_exits = 0;             // leave patterns while follow mode was on
    uint32_t resets_with_firmware = 0;     // watchdog resets that found "KXR" in flash
    uint64_t chunks_programmed = 0;        // program-data requests that reached the flash array
    uint64_t chunks_read = 0;              // read-data requests answered
    uint64_t flash_changes = 0;            // changes told to the flash listener (told or not, when none is set)
    uint32_t dropped_while_erasing = 0;    // flash commands other than the status read sent while an erase ran
};

// What the chip's owner gives it to hear of changes of the flash array, for
// example to keep the flash in a file as a real chip keeps it over a power
// cut, and of its modes (DBGR, follow mode). Called from inside the port
// access that made the change.
class FlashListener {
public:
    virtual void flash_changed() = 0;
    virtual void modes_changed() {}

protected:
    ~FlashListener() = default;
};

// What load_state found.
enum class StateLoad : uint8_t {
    Loaded,   // the chip now holds the file's flash and modes
    Missing,  // no file at the path: the chip is unchanged
    Refused,  // the file cannot be read or does not check out: the chip is unchanged
};

class SimChip final : public PortIo {
public:
    explicit SimChip(FaultPlan plan = {});

    uint8_t port_read(uint16_t port) override;
    void port_write(uint16_t port, uint8_t value) override;

    // The flash array. A chip built with a flash that holds a valid image runs
    // that image's version (parsed from bytes 76..79).
    std::array<uint8_t, SIM_FLASH_SIZE>& flash();
    const std::array<uint8_t, SIM_FLASH_SIZE>& flash() const;
    // Re-reads the running version from the flash, as a power-on would. The
    // mode flags (DBGR, follow) stay as they are.
    void power_on();

    bool in_dbgr() const;
    bool in_follow() const;
    // The version of the firmware loaded at the last power-on, reset or
    // load_state; 0 when the flash held no image then (see runs_firmware).
    uint16_t running_version() const;
    // True when the flash held an image ("KXR" at 64..66) at that moment.
    bool runs_firmware() const;

    // Protocol violations by the host, each a short description; empty when
    // the host kept the protocol.
    const std::vector<std::string>& violations() const;
    const SimCounters& counters() const;
    FaultPlan& plan();
    // Who hears of changes of the flash; nullptr for nobody (the default).
    void set_flash_listener(FlashListener* listener);

    // The state file keeps the chip between runs of the simulator program
    // (Linux builds only):
    // its flash and mode flags behind a header, with a checksum over both
    // (sim_state.cpp gives the layout). Loading checks the whole file before
    // it takes anything; when the file is refused, problem says what is
    // wrong. Loading also loads the firmware from the flash, as a power-on
    // would.
    StateLoad load_state(const char* path, std::string& problem);
    // Writes the state whole to a temporary file beside path (path + ".tmp"),
    // then renames it over path, so that the file at path always holds a
    // complete state. durable: the data reach the disk before the rename. A
    // state file without write permission is a write-protected chip and is
    // not replaced (EACCES). False when any step fails, with errno telling
    // why; the file at path is then as it was. StateFile saves a chip again
    // and again at less cost.
    bool save_state(const char* path, bool durable) const;

private:
    // The model's state: fixed-size members only, so that no port access
    // allocates.

    // What the mailbox input expects next on the data port.
    enum class MailboxState : uint8_t { Idle, RequestLength, RequestBytes, FunctionCode };
    // The flash operation that the last command index started in follow mode
    // and that later functions serve.
    enum class FlashCommand : uint8_t { None, ReadId, ReadStatus, Read, Program };

    static constexpr size_t OUT_QUEUE_SIZE = 1024;
    static constexpr size_t REQUEST_SIZE = 255;
    static constexpr size_t REPLY_SIZE = 255;

    // Ports.
    uint8_t config_read(uint16_t port) const;
    void config_write(uint16_t port, uint8_t value);
    uint8_t status_read();
    uint8_t data_read();
    void host_byte(uint16_t port, uint8_t value);

    // Mailbox input state machine and output queue.
    void mailbox_command(uint8_t command);
    void mailbox_data(uint8_t value);
    void queue_byte(uint8_t value, bool answer);
    void send_reply();
    void enter_dbgr();

    // Functions.
    void execute(uint8_t function);
    uint8_t carry_out(uint8_t function);
    bool request_fits(uint8_t function) const;
    bool injected_nack(uint8_t function, uint8_t& status);
    uint32_t latency(uint32_t min, uint32_t max);
    uint8_t fn_write();
    uint8_t fn_read();
    uint8_t fn_version();
    uint8_t fn_spi_id();
    uint8_t fn_flash_read();
    void set_reply(const uint8_t* bytes, size_t count);

    // Register file.
    uint8_t register_read(uint16_t address);
    void register_write(uint16_t first, const uint8_t* data, size_t count);
    void watchdog_step(uint16_t address, uint8_t value);
    void watchdog_reset();
    void dbgr_exit_request();
    void load_firmware();

    // Follow mode and the flash engine.
    void follow_pattern(uint8_t f8, uint8_t f9);
    void flash_issue(uint8_t index);
    void end_flash_command();
    void start_erase(bool whole_chip, bool armed);
    void finish_erase();
    uint8_t erase_poll();
    bool program_chunk(const uint8_t* data);
    void flash_changed();
    void set_modes(bool dbgr, bool follow);

    // The C99 formats, as the messages use them (gnu_printf: also in the
    // Windows test build, whose runtime printf is mingw-w64's C99 one).
    void violation(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
    double next_random();

    FaultPlan plan_;
    SimCounters counters_{};
    std::vector<std::string> violations_;
    uint64_t rng_state_ = 0;

    // Configuration port pair.
    uint8_t config_index_ = 0;

    // Mailbox status and output queue (the data port shows its front byte).
    std::array<uint8_t, OUT_QUEUE_SIZE> out_value_{};
    std::array<bool, OUT_QUEUE_SIZE> out_answer_{}; // the host must wait for OBF before it reads this byte
    size_t out_head_ = 0;
    size_t out_count_ = 0;
    uint32_t obf_countdown_ = 0; // status reads left before OBF shows the front byte
    bool obf_shown_ = false;     // a status read has shown OBF for the front byte
    uint8_t data_latch_ = 0;     // what the data port gives with nothing queued
    uint32_t ibf_countdown_ = 0; // status reads left with IBF set

    // Mailbox input and the staged request.
    MailboxState mbx_state_ = MailboxState::Idle;
    std::array<uint8_t, REQUEST_SIZE> request_{};
    size_t request_length_ = 0;
    size_t request_expected_ = 0;
    std::array<uint8_t, REPLY_SIZE> reply_{};
    size_t reply_length_ = 0;
    bool job_open_ = false; // 0x75 seen and no 0x76 since

    // Registers 0xFF00..0xFFFF as last written.
    std::array<uint8_t, 256> registers_{};
    bool dbgr_ = false;
    uint8_t watchdog_stage_ = 0;          // steps of the reset sequence done so far
    bool exit_after_reset_pending_ = false;
    uint32_t exits_after_reset_ = 0;

    // Firmware loaded from flash.
    bool firmware_valid_ = false;
    uint16_t running_version_ = 0;

    // Follow mode and flash.
    bool follow_ = false;
    FlashCommand command_ = FlashCommand::None;
    bool write_enable_ = false;
    bool erase_armed_ = false;     // 0xFFFF = 0x01 alone since the last command
    bool erase_busy_ = false;
    bool erase_whole_chip_ = false;
    uint16_t erase_base_ = 0;
    uint32_t erase_polls_left_ = 0;
    uint16_t flash_pointer_ = 0;   // next byte of the running read or program command
    bool read_started_ = false;
    bool program_inhibited_ = false; // started without write enable: the array ignores the data
    bool program_wrote_ = false;
    bool program_untold_ = false;  // the running program command wrote data the listener has not heard of
    bool corrupt_program_done_ = false;
    bool corrupt_readback_done_ = false;
    std::array<uint8_t, SIM_FLASH_SIZE> flash_{};
    FlashListener* flash_listener_ = nullptr;
};

// Keeps one chip in its state file over a run of the simulator program
// (Linux builds only). The first save writes the file whole, as
// SimChip::save_state does; the later ones write the older of its two
// copies in place, in one write, so that the file always holds a complete
// state, the last saved one unless a kill cut that save short, and then
// the one before it. A file that was replaced or removed since is written
// whole again.
class StateFile {
public:
    explicit StateFile(std::string path);
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    // Saves the chip's flash and modes; durable: they reach the disk before
    // it returns. A write-protected state file (no write permission) is not
    // written (EACCES). False, with errno, when a step fails; the file then
    // still holds the state saved before.
    bool save(const SimChip& chip, bool durable);

private:
    std::string path_;
    int fd_ = -1;                // the file as written, open for the saves in place
    uint64_t device_ = 0;        // and which file that is
    uint64_t inode_ = 0;
    uint64_t saves_ = 0;         // save number of the newest copy in it
    std::vector<uint8_t> copy_;  // the copy being written
};

} // namespace sim
