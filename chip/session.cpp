#include "chip/session.h"

#include "chip/mailbox.h"
#include "port/clock.h"
#include "port/console.h"

namespace {

constexpr int REG_ATTEMPTS = 10;
constexpr int DBGR_ENTER_ATTEMPTS = 3;
constexpr uint32_t DBGR_ANSWER_DELAY_MS = 120;
constexpr int UNLOCK_ATTEMPTS = 10;
constexpr uint32_t UNLOCK_RETRY_DELAY_MS = 120;
constexpr int FFE1_ATTEMPTS = 3;
constexpr int SMSR_POLLS = 10;
constexpr uint32_t SMSR_POLL_DELAY_MS = 500;
constexpr int WDT_RESET_PASSES = 10;
constexpr uint32_t FF88_SETTLE_MS = 2;
constexpr int IDENTIFY_PASSES = 10;
constexpr uint32_t IDENTIFY_RETRY_DELAY_MS = 100;
constexpr int VERSION_ATTEMPTS = 10;

constexpr uint16_t REG_FF88 = 0xFF88;
constexpr uint16_t REG_FFD1 = 0xFFD1;
constexpr uint16_t REG_FFE0 = 0xFFE0;
constexpr uint16_t REG_FFE1 = 0xFFE1;

constexpr uint8_t SMSR_BUSY = 0x40;   // clear when the chip is ready for the watchdog reset
constexpr uint8_t FFE1_BITS = 0xF7;   // every bit but bit 3, which keeps its value
constexpr uint8_t VERSION_REQUEST = 0xB6;

uint8_t high_byte(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t low_byte(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }

// Polls SMSR until bit 6 reads clear. An unreadable poll counts as used and
// the next follows at once; a readable one is printed and paused after.
bool smsr_poll()
{
    for (int poll = 0; poll < SMSR_POLLS; ++poll) {
        uint8_t smsr = 0;
        if (!reg_read(REG_SMSR, smsr)) continue;
        out_printf("SMSR %x", smsr);
        sleep_ms(SMSR_POLL_DELAY_MS);
        if ((smsr & SMSR_BUSY) == 0) return true;
    }
    return false;
}

} // namespace

bool reg_read(uint16_t address, uint8_t& value)
{
    for (int attempt = 0; attempt < REG_ATTEMPTS; ++attempt) {
        if (!mbx_exchange(MBX_FN_READ, {high_byte(address), low_byte(address)})) continue;
        mbx_read_reply();
        value = mbx_reply_buffer()[0];
        return true;
    }
    return false;
}

bool reg_write(uint16_t address, uint8_t value)
{
    for (int attempt = 0; attempt < REG_ATTEMPTS; ++attempt) {
        if (mbx_exchange(MBX_FN_WRITE, {high_byte(address), low_byte(address), value})) return true;
    }
    return false;
}

bool dbgr_enter()
{
    for (int attempt = 0; attempt < DBGR_ENTER_ATTEMPTS; ++attempt) {
        mbx_send_command(MBX_CMD_ENTER_DBGR);
        // The chip needs this long to enter DBGR before it answers.
        sleep_ms(DBGR_ANSWER_DELAY_MS);
        if (mbx_read_data() == DBGR_ANSWER) return true;
    }
    return false;
}

bool dbgr_exit() { return mbx_exchange(MBX_FN_WRITE, {high_byte(REG_DBGR_EXIT), low_byte(REG_DBGR_EXIT), 0x10}); }

bool chip_unlock()
{
    for (int attempt = 0; attempt < UNLOCK_ATTEMPTS; ++attempt) {
        // 0xFFFE = 0x1E and 0xFFFF = 0xD4 in one request.
        if (mbx_exchange(MBX_FN_WRITE, {0xFF, 0xFE, 0x1E, 0xD4})) return true;
        sleep_ms(UNLOCK_RETRY_DELAY_MS);
    }
    return false;
}

bool chip_set_ffe1_bits()
{
    for (int attempt = 0; attempt < FFE1_ATTEMPTS; ++attempt) {
        uint8_t value = 0;
        if (!reg_read(REG_FFE1, value)) continue;
        if (reg_write(REG_FFE1, static_cast<uint8_t>(value | FFE1_BITS))) return true;
    }
    return false;
}

bool chip_wdt_reset()
{
    for (int pass = 0; pass < WDT_RESET_PASSES; ++pass) {
        if (!chip_unlock()) continue;
        if (!smsr_poll()) continue;
        if (!reg_write(REG_FFD1, 0x60)) continue;
        if (!reg_write(REG_FFE0, 0xFF)) continue;
        if (!reg_write(REG_SMSR, 0x10)) continue;
        if (!chip_set_ffe1_bits()) continue;
        out_text("WDT ");
        return true;
    }
    return false;
}

bool chip_check_registers()
{
    // These checks only report values that differ; they never decide the result.
    uint8_t value = 0;
    if (reg_write(REG_FF88, 0xFF)) {
        sleep_ms(FF88_SETTLE_MS);
        if (reg_read(REG_FF88, value) && (value & 0xE5) != 0xE5) out_printf("FF88 %x ", value);
    }
    if (reg_write(REG_FFE1, 0xFF)) {
        // 0xFF88 again: it reflects what was written to 0xFFE1.
        if (reg_read(REG_FF88, value) && (value & 0x0F) != 0x0F) out_printf("FF88 %x ", value);
    }
    if (reg_write(REG_FFE0, 0xFF)) {
        if (reg_read(REG_FFE0, value) && (value & 0xC7) != 0x04) out_printf("FFE0 %x ", value);
    }
    if (!chip_unlock()) return false;
    return smsr_poll();
}

bool chip_identify()
{
    for (int pass = 0; pass < IDENTIFY_PASSES; ++pass) {
        uint8_t main_id = 0;
        uint8_t sub_id = 0;
        if (reg_read(REG_CHIP_MAIN, main_id) && main_id == CHIP_MAIN_ID && reg_read(REG_CHIP_SUB, sub_id) &&
            sub_id == CHIP_SUB_ID) {
            out_text("chip id : 5937\n");
            return true;
        }
        sleep_ms(IDENTIFY_RETRY_DELAY_MS);
    }
    return false;
}

uint8_t chip_read_version(bool compare, uint16_t fwver)
{
    uint8_t value = 0;
    bool main_in_dbgr = false;
    bool sub_in_dbgr = false;
    if (reg_read(REG_CHIP_MAIN, value) && value == CHIP_MAIN_ID) {
        out_printf("ChipMain %x ", CHIP_MAIN_ID);
        main_in_dbgr = true;
    }
    if (reg_read(REG_CHIP_SUB, value) && value == CHIP_SUB_ID) {
        out_printf("ChipSub %x ", CHIP_SUB_ID);
        sub_in_dbgr = true;
    }
    if (reg_read(REG_SCSR, value)) out_printf("SCSR %x\n", value);
    if (reg_read(REG_SMSR, value)) out_printf("SMSR %x\n", value);

    // Either ID still reading as in DBGR means the chip has not left it; the
    // version function would not answer for the running firmware.
    if (main_in_dbgr || sub_in_dbgr) {
        out_text("Still in DBGR\n");
        return VERSION_STILL_IN_DBGR;
    }

    for (int attempt = 0; attempt < VERSION_ATTEMPTS; ++attempt) {
        if (!mbx_exchange(MBX_FN_VERSION, {VERSION_REQUEST})) continue;
        mbx_read_reply();
        uint8_t high = mbx_reply_buffer()[0];
        uint8_t low = mbx_reply_buffer()[1];
        unsigned version = high * 256u + low;
        out_printf("version %x %x %x\n", high, low, version);
        if (!compare) return VERSION_OK;
        return version == fwver ? VERSION_OK : VERSION_NO_ANSWER_OR_MISMATCH;
    }
    return VERSION_NO_ANSWER_OR_MISMATCH;
}

