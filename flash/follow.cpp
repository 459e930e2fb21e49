/*
 * Drives the chip's SPI flash through mailbox writes and reads of the follow-mode registers
 * 0xFFF8..0xFFFF. A flash command is an index written to 0xFFFE with 0x01 in 0xFFFF, and the
 * address goes to 0xFFFA/0xFFFB. Results are read back through requests addressed 0x0000 or by
 * reading the registers. Single writes are retried until acknowledged. Erases write 0x01 to
 * 0xFFFF, issue the command, then poll 0xFFFF.
 */
#include "flash/follow.h"

#include "chip/mailbox.h"
#include "chip/session.h"
#include "port/clock.h"
#include "port/console.h"

namespace {

constexpr int COMMAND_ATTEMPTS = 10;
constexpr int FOLLOW_ATTEMPTS = 10;
constexpr uint32_t FOLLOW_RETRY_DELAY_MS = 120;
constexpr int REESTABLISH_ATTEMPTS = 3;

constexpr uint8_t STATUS_WRITE_ENABLE = 0x02; // flash status bit: writing enabled
constexpr uint8_t FFFC_FOLLOW_ON = 0x01;      // 0xFFFC bit 0: follow mode still on
constexpr uint8_t FFFF_ERASE_BUSY = 0x10;     // 0xFFFF bit 4: an erase is running

// The identification the chip's flash must report.
constexpr uint8_t SPI_ID_0 = 0xFF;
constexpr uint8_t SPI_ID_1 = 0xFF;
constexpr uint8_t SPI_ID_2 = 0xFE;

// Only meaningful after mbx_read_reply has filled the reply buffer.
uint8_t reply_byte0() { return mbx_reply_buffer()[0]; }

// Starts index, then reads the flash status; true when the write-enable bit
// reads as wanted.
bool set_write_enable(uint8_t index, bool enabled)
{
    if (!spi_issue(index)) return false;
    if (!spi_issue(FLASH_IDX_READ_STATUS)) return false;
    // Reading address 0x0000 returns the status byte that the READ_STATUS command fetched.
    if (!mbx_exchange(MBX_FN_READ, {0x00, 0x00})) return false;
    mbx_read_reply();
    bool bit_set = (reply_byte0() & STATUS_WRITE_ENABLE) != 0;
    return bit_set == enabled;
}

// Reads 0xFFFF until its erase bit clears, at most SPI_ERASE_POLL_LIMIT polls.
bool erase_poll()
{
    for (uint32_t poll = 0; poll < SPI_ERASE_POLL_LIMIT; ++poll) {
        if (!mbx_exchange(MBX_FN_READ, {0xFF, 0xFF})) return false;
        mbx_read_reply();
        if ((reply_byte0() & FFFF_ERASE_BUSY) == 0) return true;
    }
    // Running out of polls returns false, just as a failed exchange does, so callers cannot tell
    // the two apart.
    return false;
}

// Sets 0xFFFF to 0x01 ahead of an erase command, once.
bool arm_erase() { return mbx_exchange(MBX_FN_WRITE, {0xFF, 0xFF, 0x01}); }

} // namespace

bool spi_issue(uint8_t index)
{
    for (int attempt = 0; attempt < COMMAND_ATTEMPTS; ++attempt) {
        // The request is the address 0xFFFE followed by two data bytes, so index lands in 0xFFFE
        // and the start flag 0x01 in 0xFFFF. Only a missing ACK is retried.
        if (mbx_exchange(MBX_FN_WRITE, {0xFF, 0xFE, index, 0x01})) return true;
    }
    return false;
}

bool spi_set_address(uint8_t page, uint8_t offset)
{
    for (int attempt = 0; attempt < COMMAND_ATTEMPTS; ++attempt) {
        // 0xFFFA takes the offset, 0xFFFB the page.
        if (mbx_exchange(MBX_FN_WRITE, {0xFF, 0xFA, offset, page})) return true;
    }
    return false;
}

uint8_t spi_read_id()
{
    for (int attempt = 0; attempt < COMMAND_ATTEMPTS; ++attempt) {
        // The command is written inline rather than through spi_issue, so a failure of either
        // exchange retries both within one budget of 10 attempts.
        if (!mbx_exchange(MBX_FN_WRITE, {0xFF, 0xFE, FLASH_IDX_READ_ID, 0x01})) continue;
        if (!mbx_exchange(MBX_FN_SPI_ID, {0x00, 0x00})) continue;
        mbx_read_reply();
        const uint8_t* id = mbx_reply_buffer();
        out_printf("SPI ID %x %x %x\n", id[0], id[1], id[2]);
        // An answer that is not FF FF FE returns SPI_ID_WRONG at once, without another attempt.
        return id[0] == SPI_ID_0 && id[1] == SPI_ID_1 && id[2] == SPI_ID_2 ? SPI_ID_OK : SPI_ID_WRONG;
    }
    return SPI_ID_NO_ANSWER;
}

bool follow_enter()
{
    for (int attempt = 0; attempt < FOLLOW_ATTEMPTS; ++attempt) {
        if (!mbx_exchange(MBX_FN_WRITE, {0xFF, 0xF8, 0x69, 0xC3})) {
            sleep_ms(FOLLOW_RETRY_DELAY_MS);
            continue;
        }
        // A wrong or missing identification uses up an attempt without the delay. Each attempt may
        // itself make up to 10 identification attempts.
        if (spi_read_id() == SPI_ID_OK) return true;
    }
    return false;
}

bool follow_exit()
{
    for (int attempt = 0; attempt < FOLLOW_ATTEMPTS; ++attempt) {
        if (!mbx_exchange(MBX_FN_WRITE, {0xFF, 0xF8, 0x00, 0x00})) continue;
        if (!mbx_exchange(MBX_FN_READ, {0xFF, 0xFC})) continue;
        mbx_read_reply();
        if ((reply_byte0() & FFFC_FOLLOW_ON) == 0) return true;
    }
    // This delay comes only after all 10 attempts have failed.
    sleep_ms(FOLLOW_RETRY_DELAY_MS);
    return false;
}

bool spi_write_enable() { return set_write_enable(FLASH_IDX_WRITE_ENABLE, true); }

bool spi_write_disable() { return set_write_enable(FLASH_IDX_WRITE_DISABLE, false); }

bool spi_chip_erase()
{
    if (!arm_erase()) return false;
    if (!spi_issue(FLASH_IDX_CHIP_ERASE)) return false;
    return erase_poll();
}

bool spi_sector_erase(uint8_t page)
{
    // The offset is 0, so page 8 addresses flash byte 2048.
    if (!spi_set_address(page, 0)) return false;
    if (!arm_erase()) return false;
    if (!spi_issue(FLASH_IDX_SECTOR_ERASE)) return false;
    return erase_poll();
}

bool session_reestablish()
{
    for (int attempt = 0; attempt < REESTABLISH_ATTEMPTS; ++attempt) {
        // && stops an attempt at the first failing step, and the next attempt starts again from
        // dbgr_enter.
        if (dbgr_enter() && follow_exit() && chip_identify() && chip_check_registers()) return true;
    }
    return false;
}
