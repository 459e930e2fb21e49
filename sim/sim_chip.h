// The simulated 5937 chip: a PortIo that models the configuration port pair,
// the mailbox handshake, the chip functions, the registers, DBGR, follow mode,
// the flash command indices and a 64 KB NOR flash. It records every protocol
// violation by the host instead of hiding it, and injects faults from a plan.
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
// `function` is answered with `status` instead of ACK.
struct NackFault {
    uint8_t function;
    uint32_t nth;
    uint8_t status = 0x00;
};

// Faults to inject, given at construction. The defaults describe a healthy chip.
struct FaultPlan {
    uint64_t seed = 1;

    // Missing ACKs.
    std::vector<NackFault> nack;          // exact exchanges without ACK
    double nack_probability = 0.0;        // each execute, any function
    uint32_t nack_all_after = 0;          // 0: off; else every execute after this many answers without ACK (a chip that stops answering)

    // DBGR.
    bool dbgr_answer_override = false;
    uint8_t dbgr_answer = 0xAA;           // answer to 0x73 when overridden

    // Mailbox lines.
    bool obf_never_set = false;           // OBF stays clear; the data port still holds the byte
    bool ibf_stuck = false;               // IBF reads set on every status read
    uint32_t ibf_latency_reads = 0;       // status reads with IBF set after each host write
    uint32_t obf_latency_reads = 0;       // status reads with OBF clear before each byte shows

    // Follow mode and flash.
    std::array<uint8_t, 3> spi_id = {0xFF, 0xFF, 0xFE};
    bool fffc_bit0_stuck = false;         // 0xFFFC bit 0 stays 1 after leaving follow mode
    uint32_t erase_busy_polls = 3;        // erase polls that see 0xFFFF bit 4 set before it clears
    bool erase_never_finishes = false;
    int corrupt_program_page = -1;        // this page is programmed with one wrong byte, once
    uint8_t corrupt_program_offset = 0;   // offset within that page of the wrong byte
    bool corrupt_signature_readback_once = false; // one read of bytes 64..79 of page 0 returns a flipped byte
    bool write_enable_stuck_off = false;  // status bit 1 never reads 1

    // Registers and reset.
    bool smsr_bit6_stuck = false;         // SMSR bit 6 reads set on every read
    bool ff88_override_enabled = false;   // 0xFF88 reads ff88_value_override
    uint8_t ff88_value_override = 0;
    bool ffe0_override_enabled = false;   // 0xFFE0 reads ffe0_value_override
    uint8_t ffe0_value_override = 0;
    bool version_never_matches = false;   // the running version is never the flashed one
    uint32_t version_matches_after_resets = 0; // the flashed version runs only from this reset on
    uint32_t still_in_dbgr_resets = 0;    // the first K resets leave the chip in DBGR

    // Reply count above 32: every reply reports this count when nonzero and
    // queues that many bytes (the real bytes first, then filler).
    uint8_t reply_count_override = 0;

    // Configuration port pair: which index port answers (0x2E, 0x4E, or 0
    // for none) and the chip ID at indexes 0x20/0x21.
    uint16_t config_port = 0x2E;
    uint16_t chip_id = 0x5937;
};

// What the host did, for assertions.
struct SimCounters {
    uint64_t port_reads = 0;
    uint64_t port_writes = 0;
    uint64_t executes = 0;
    std::array<uint32_t, 256> executes_by_function{};
    std::array<uint32_t, 256> commands{};  // command bytes written to 0x6E, by value
    uint32_t watchdog_resets = 0;
    uint32_t chip_erases = 0;
    uint32_t sector_erases = 0;
    uint32_t version_queries = 0;
    // Order of the job markers: position (in executes) when 0x75 / 0x76 was
    // last seen, and whether 0x76 came after 0x75.
    int64_t flash_begin_at = -1;
    int64_t flash_end_at = -1;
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
    // Re-reads the running version from the flash, as a power-on would.
    void power_on();

    bool in_dbgr() const;
    bool in_follow() const;
    uint16_t running_version() const;

    // Protocol violations by the host, each a short description; empty when
    // the host kept the protocol.
    const std::vector<std::string>& violations() const;
    const SimCounters& counters() const;
    FaultPlan& plan();

    // Keeps the chip between runs of the simulator program: flash and mode
    // flags in one file. False when the file cannot be read or written.
    bool load_state(const char* path);
    bool save_state(const char* path) const;

private:
    // The model's state: fixed-size members only, so that no port access
    // allocates.
};

} // namespace sim
