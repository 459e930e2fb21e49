// The chip's debug session: register access, DBGR entry and exit, unlock,
// identification, register checks, watchdog reset and the version query.
// Each operation is a fixed series of mailbox exchanges with fixed attempt
// counts and pauses; failures show only in the result.
#pragma once
#include <cstdint>

// Chip registers by the names the messages give them.
constexpr uint16_t REG_CHIP_MAIN = 0xFFC0;
constexpr uint16_t REG_CHIP_SUB = 0xFFC1;
constexpr uint16_t REG_SCSR = 0xFFC3;
constexpr uint16_t REG_DBGR_EXIT = 0xFFC4;
constexpr uint16_t REG_SMSR = 0xFFD3;

constexpr uint8_t CHIP_MAIN_ID = 0x59;
constexpr uint8_t CHIP_SUB_ID = 0x37;
constexpr uint8_t DBGR_ANSWER = 0xAA;

// Result codes of chip_read_version.
constexpr uint8_t VERSION_NO_ANSWER_OR_MISMATCH = 0;
constexpr uint8_t VERSION_OK = 1;
constexpr uint8_t VERSION_STILL_IN_DBGR = 2;

// Reads one register; value is written only on success. True on ACK within 10 attempts.
bool reg_read(uint16_t address, uint8_t& value);
// Writes one register. True on ACK within 10 attempts.
bool reg_write(uint16_t address, uint8_t value);
// Puts the chip into DBGR. True when it answered 0xAA within 3 attempts.
bool dbgr_enter();
// Leaves DBGR (0x10 to 0xFFC4), one attempt. True on ACK.
bool dbgr_exit();
// Writes the unlock pattern. True on ACK within 10 attempts.
bool chip_unlock();
// Sets the bits 0xF7 of 0xFFE1 by read and write-back. True within 3 attempts.
bool chip_set_ffe1_bits();
// Watchdog reset sequence. True when carried out within 10 passes.
bool chip_wdt_reset();
// Register checks (print only), unlock and SMSR poll. True when unlocked and SMSR bit 6 read clear.
bool chip_check_registers();
// True when ChipMain read 0x59 and ChipSub read 0x37 within 10 passes.
bool chip_identify();
// Prints the chip registers and the running version: VERSION_OK, VERSION_STILL_IN_DBGR,
// or VERSION_NO_ANSWER_OR_MISMATCH (with compare, also when the version differs
// from fwver, the version the caller expects; without, fwver is not looked at).
uint8_t chip_read_version(bool compare, uint16_t fwver);
