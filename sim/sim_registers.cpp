// The simulated 5937, part two: the register file with DBGR, the unlock and
// the watchdog reset, the firmware loader, follow mode, the flash command
// engine and the NOR flash array.
#include <cstring>

#include "sim/sim_chip.h"
#include "sim/sim_map.h"

namespace sim {

namespace {
size_t slot(uint16_t address) { return address & 0xFF; }

uint8_t hex_digit(uint8_t c)
{
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 0; // anything else counts as digit 0, as the image parser does
}
} // namespace

// ---------------------------------------------------------------------------
// Register reads

uint8_t SimChip::register_read(uint16_t address)
{
    switch (address) {
    case REG_CHIP_MAIN: return dbgr_ ? CHIP_MAIN_DBGR : CHIP_ID_RUNNING;
    case REG_CHIP_SUB: return dbgr_ ? CHIP_SUB_DBGR : CHIP_ID_RUNNING;
    case REG_SCSR: return SCSR_VALUE;
    case REG_SMSR: return plan_.smsr_bit6_stuck ? SMSR_BUSY : 0x00;
    case REG_FF88:
        if (plan_.ff88_override_enabled) return plan_.ff88_value_override;
        return static_cast<uint8_t>((registers_[slot(REG_FF88)] & FF88_FROM_FF88) |
                                    (registers_[slot(REG_FFE1)] & FF88_FROM_FFE1));
    case REG_FFE0:
        if (plan_.ffe0_override_enabled) return plan_.ffe0_value_override;
        return static_cast<uint8_t>((registers_[slot(REG_FFE0)] & FFE0_WRITABLE) | FFE0_FIXED);
    case REG_FOLLOW_STATUS: return follow_ || plan_.fffc_bit0_stuck ? FOLLOW_STATUS_ON : 0x00;
    case REG_FLASH_CONTROL: return erase_poll();
    default: return registers_[slot(address)];
    }
}

// ---------------------------------------------------------------------------
// Register writes. The bytes of one request land from the address upwards;
// the register pairs that act together (follow key 0xFFF8/0xFFF9, command
// 0xFFFE/0xFFFF) act only when written in the same request.

void SimChip::register_write(uint16_t first, const uint8_t* data, size_t count)
{
    size_t end = first + count; // one past the last address written
    auto covers = [&](uint16_t address) { return address >= first && address < end; };
    auto written = [&](uint16_t address) { return data[address - first]; };

    for (size_t i = 0; i < count; ++i) {
        uint16_t address = static_cast<uint16_t>(first + i);
        if (address == REG_CHIP_MAIN || address == REG_CHIP_SUB) continue; // read-only IDs
        registers_[slot(address)] = data[i];
        if (address == REG_DBGR_CONTROL && data[i] == DBGR_LEAVE) dbgr_exit_request();
        watchdog_step(address, data[i]);
    }

    if (covers(REG_FOLLOW_KEY_LOW) && covers(REG_FOLLOW_KEY_HIGH)) {
        follow_pattern(written(REG_FOLLOW_KEY_LOW), written(REG_FOLLOW_KEY_HIGH));
    }
    if (covers(REG_FLASH_INDEX) && covers(REG_FLASH_CONTROL)) {
        uint8_t index = written(REG_FLASH_INDEX);
        uint8_t control = written(REG_FLASH_CONTROL);
        if (index == UNLOCK_FFFE && control == UNLOCK_FFFF) {
            watchdog_stage_ = 1; // the unlock opens the watchdog reset sequence
        } else if (control == FLASH_START) {
            flash_issue(index);
        } else {
            violation("0xFFFE/0xFFFF written 0x%02x 0x%02x: neither a flash command nor the unlock", index, control);
        }
    } else if (covers(REG_FLASH_CONTROL) && written(REG_FLASH_CONTROL) == FLASH_START) {
        erase_armed_ = true; // 0xFFFF = 0x01 alone arms the next erase command
    }
}

// The watchdog reset sequence: unlock, 0x60 to 0xFFD1, 0xFF to 0xFFE0, 0x10
// to SMSR, then 0xFFE1 with the bits 0xF7 set. A write to one of these
// registers out of turn starts the sequence over.
void SimChip::watchdog_step(uint16_t address, uint8_t value)
{
    bool in_turn = false;
    switch (address) {
    case REG_FFD1: in_turn = watchdog_stage_ == 1 && value == WDT_FFD1; break;
    case REG_FFE0: in_turn = watchdog_stage_ == 2 && value == WDT_FFE0; break;
    case REG_SMSR: in_turn = watchdog_stage_ == 3 && value == WDT_SMSR; break;
    case REG_FFE1: in_turn = watchdog_stage_ == 4 && (value & WDT_FFE1_BITS) == WDT_FFE1_BITS; break;
    default: return;
    }
    if (!in_turn) {
        watchdog_stage_ = 0;
        return;
    }
    if (++watchdog_stage_ == 5) watchdog_reset();
}

// The watchdog fires: the chip restarts with the firmware now in flash. It
// stays halted in DBGR until the host writes 0x10 to 0xFFC4; follow mode,
// the flash command, the write-enable latch and the registers start afresh.
void SimChip::watchdog_reset()
{
    ++counters_.watchdog_resets;
    load_firmware();
    if (firmware_valid_) ++counters_.resets_with_firmware;
    exit_after_reset_pending_ = true;
    watchdog_stage_ = 0;
    end_flash_command();
    write_enable_ = false;
    erase_armed_ = false;
    erase_busy_ = false;
    registers_.fill(0x00);
    set_modes(dbgr_, false);
}

// 0x10 to 0xFFC4. The first still_in_dbgr_resets exits that follow a reset
// are swallowed: the firmware does not come up and the chip stays halted.
void SimChip::dbgr_exit_request()
{
    if (!dbgr_) return;
    if (exit_after_reset_pending_) {
        exit_after_reset_pending_ = false;
        if (++exits_after_reset_ <= plan_.still_in_dbgr_resets) {
            ++counters_.ignored_dbgr_exits;
            return;
        }
    }
    ++counters_.dbgr_exits;
    set_modes(false, follow_);
}

// The boot loader's view of the flash: firmware only behind the signature
// "KXR", its version in the four hexadecimal characters at 76..79.
void SimChip::load_firmware()
{
    firmware_valid_ = flash_[SIGNATURE_START] == 'K' && flash_[SIGNATURE_START + 1] == 'X' &&
                      flash_[SIGNATURE_START + 2] == 'R';
    running_version_ = 0;
    if (!firmware_valid_) return;
    for (size_t i = 0; i < 4; ++i) {
        running_version_ = static_cast<uint16_t>(running_version_ << 4 | hex_digit(flash_[VERSION_START + i]));
    }
}

// ---------------------------------------------------------------------------
// Follow mode: the key 0x69 0xC3 hands the SPI flash to the host's flash
// commands; 0x00 0x00 takes it back. Leaving when it is off is harmless.

void SimChip::follow_pattern(uint8_t f8, uint8_t f9)
{
    if (f8 == FOLLOW_ON_F8 && f9 == FOLLOW_ON_F9) {
        if (!follow_) ++counters_.follow_entries;
        set_modes(dbgr_, true);
        return;
    }
    if (f8 == 0x00 && f9 == 0x00) {
        if (follow_) ++counters_.follow_exits;
        end_flash_command();
        set_modes(dbgr_, false);
        return;
    }
    violation("follow-mode key 0x%02x 0x%02x is neither on nor off", f8, f9);
}

// The running command ends when another starts or follow mode ends. Like an
// SPI flash after a page program, the write-enable latch drops once a
// program command has written data; it is kept through the whole command
// because the host sends all 16 chunks of a page after one write enable.
void SimChip::end_flash_command()
{
    if (command_ == FlashCommand::Program && program_wrote_) write_enable_ = false;
    if (program_untold_) flash_changed();
    command_ = FlashCommand::None;
}

void SimChip::flash_issue(uint8_t index)
{
    bool armed = erase_armed_;
    erase_armed_ = false;
    // The host is to start flash commands only in follow mode; the chip
    // records the slip and carries the command out all the same, so that a
    // single step run on its own still reaches the flash.
    if (!follow_) violation("flash command %u outside follow mode", index);
    // A busy flash drops every command but the status read. A host whose
    // erase poll went unanswered cannot tell whether the erase still runs
    // and starts its step again from the write enable: that write enable and
    // the erase command after it are dropped without objection, and the
    // polls that follow see the first erase through. A read, a program, an
    // identification or a write disable sent before any poll saw the erase
    // end is the host's slip.
    if (erase_busy_ && index != IDX_READ_STATUS) {
        ++counters_.dropped_while_erasing;
        if (index != IDX_WRITE_ENABLE && index != IDX_SECTOR_ERASE && index != IDX_CHIP_ERASE) {
            violation("flash command %u while an erase is running", index);
        }
        return;
    }
    end_flash_command();
    uint16_t address = static_cast<uint16_t>(registers_[slot(REG_FLASH_ADDRESS_HIGH)] << 8 |
                                             registers_[slot(REG_FLASH_ADDRESS_LOW)]);
    switch (index) {
    case IDX_READ_ID: command_ = FlashCommand::ReadId; break;
    case IDX_WRITE_ENABLE: write_enable_ = !plan_.write_enable_stuck_off; break;
    case IDX_WRITE_DISABLE: write_enable_ = false; break;
    case IDX_READ_STATUS: command_ = FlashCommand::ReadStatus; break;
    case IDX_SECTOR_ERASE:
        erase_base_ = static_cast<uint16_t>(address & ~(SECTOR_SIZE - 1));
        start_erase(false, armed);
        break;
    case IDX_CHIP_ERASE: start_erase(true, armed); break;
    case IDX_READ:
        command_ = FlashCommand::Read;
        flash_pointer_ = address;
        read_started_ = false;
        break;
    case IDX_PROGRAM:
        if (!write_enable_) violation("program command without write enable");
        command_ = FlashCommand::Program;
        flash_pointer_ = address;
        program_inhibited_ = !write_enable_;
        program_wrote_ = false;
        break;
    default: violation("unknown flash command index %u", index);
    }
}

// ---------------------------------------------------------------------------
// Erase: bit 4 of 0xFFFF reads 1 for erase_busy_polls reads of it, then the
// array reads 0xFF and the write-enable latch drops.

void SimChip::start_erase(bool whole_chip, bool armed)
{
    const char* kind = whole_chip ? "chip" : "sector";
    if (!armed) violation("%s erase without 0xFFFF = 0x01 ahead of it", kind);
    if (!write_enable_) {
        violation("%s erase without write enable", kind);
        return; // the flash ignores it
    }
    erase_whole_chip_ = whole_chip;
    erase_busy_ = true;
    erase_polls_left_ = plan_.erase_busy_polls;
    if (whole_chip) {
        ++counters_.chip_erases;
    } else {
        ++counters_.sector_erases;
    }
    if (erase_polls_left_ == 0 && !plan_.erase_never_finishes) finish_erase();
}

void SimChip::finish_erase()
{
    if (erase_whole_chip_) {
        flash_.fill(0xFF);
    } else {
        std::memset(flash_.data() + erase_base_, 0xFF, SECTOR_SIZE);
    }
    erase_busy_ = false;
    write_enable_ = false;
    flash_changed();
}

uint8_t SimChip::erase_poll()
{
    if (!erase_busy_) return 0x00;
    if (plan_.erase_never_finishes) return FLASH_ERASE_BUSY;
    if (erase_polls_left_ > 0) {
        --erase_polls_left_;
        return FLASH_ERASE_BUSY;
    }
    finish_erase();
    return 0x00;
}

// ---------------------------------------------------------------------------
// Program data: 16 bytes at the running program command's pointer. NOR rule:
// programming can only clear bits, the cell keeps old AND new.

bool SimChip::program_chunk(const uint8_t* data)
{
    if (command_ != FlashCommand::Program) {
        // The first data bytes tell which part of a page went astray.
        violation("program data without a running program command: %02x %02x %02x %02x ...", data[0], data[1],
                  data[2], data[3]);
        return false;
    }
    program_wrote_ = true;
    if (!program_inhibited_) {
        for (size_t i = 0; i < CHUNK; ++i) {
            uint16_t address = static_cast<uint16_t>(flash_pointer_ + i);
            uint8_t value = data[i];
            bool corrupt = plan_.corrupt_program_page >= 0 && !corrupt_program_done_ &&
                           address == plan_.corrupt_program_page * 256 + plan_.corrupt_program_offset;
            if (corrupt) {
                value ^= 0x01; // this cell takes bit 0 wrong
                corrupt_program_done_ = true;
            }
            flash_[address] &= value;
        }
        ++counters_.chunks_programmed;
        program_untold_ = true;
    }
    const bool writes_signature = flash_pointer_ <= SIGNATURE_START && SIGNATURE_START < flash_pointer_ + CHUNK;
    flash_pointer_ = static_cast<uint16_t>(flash_pointer_ + CHUNK);
    // A completed page and the signature block are kept at once; the rest of
    // a page at the end of its program command.
    const bool page_complete = flash_pointer_ % PAGE_BYTES == 0;
    if (program_untold_ && (page_complete || writes_signature)) flash_changed();
    return true;
}

// DBGR and follow mode, told to the listener when either changes: a real
// chip keeps them when only the host's program dies.
void SimChip::set_modes(bool dbgr, bool follow)
{
    if (dbgr == dbgr_ && follow == follow_) return;
    dbgr_ = dbgr;
    follow_ = follow;
    if (flash_listener_ != nullptr) flash_listener_->modes_changed();
}

void SimChip::flash_changed()
{
    program_untold_ = false;
    ++counters_.flash_changes;
    if (flash_listener_ != nullptr) flash_listener_->flash_changed();
}

} // namespace sim
