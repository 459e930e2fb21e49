// The states of the flash job that write the flash: the chip erase and the
// reset after it, the page cycle with its sector retry, and the signature
// block last, read back against the image.
#include <cstring>

#include "chip/session.h"
#include "flash/follow.h"
#include "flash/image.h"
#include "flash/page.h"
#include "flash/sequencer_job.h"
#include "port/clock.h"
#include "port/console.h"

namespace {

// Pauses after a state's success, for the chip and its flash to settle.
constexpr uint32_t AFTER_CHIP_ERASE_MS = 200;
constexpr uint32_t AFTER_ERASE_RESET_MS = 2000;
constexpr uint32_t AFTER_SIGNATURE_MS = 500;

// The bounds of a flash that does not take its data (those of a chip that
// stops answering or keeps failing are in sequencer.cpp): verifications that
// found a difference. Only page 0 differs after random loss (a signature skip
// cut short sends the rest of the page into an ended program command):
// measured at 20 % loss, a pass over sector 0 ends in a retry with a chance
// of about 0.66 (0.18 at 10 %), so 101 in a row come with about 6e-19.
constexpr unsigned SECTOR_RETRY_LIMIT = 100;     // retries of one sector in a row
constexpr unsigned JOB_SECTOR_RETRY_LIMIT = 256; // sector retries in one job
constexpr unsigned RESTART_LIMIT = 3;            // restarts from the chip erase in one job

void copy_image_page(unsigned page) { memcpy(page_buffer(), image_buffer() + page * PAGE_SIZE, PAGE_SIZE); }

} // namespace

namespace sequencer {

bool erase_chip(FlashJob& job)
{
    if (!spi_write_enable() || !spi_chip_erase()) return false;
    out_text(" ERA\n");
    sleep_ms(AFTER_CHIP_ERASE_MS);
    move_to(job, LEAVE_FOLLOW);
    return true;
}

bool leave_follow(FlashJob& job)
{
    if (!spi_write_disable() || !follow_exit()) return false;
    move_to(job, RESET_AFTER_ERASE);
    return true;
}

bool reset_after_erase(FlashJob& job)
{
    if (!chip_wdt_reset()) return false;
    sleep_ms(AFTER_ERASE_RESET_MS);
    move_to(job, REENTER_FOLLOW);
    return true;
}

bool reenter_follow(FlashJob& job)
{
    if (!chip_identify() || !chip_check_registers() || !follow_enter()) return false;
    move_to(job, LOAD_PAGE);
    return true;
}

bool load_page(FlashJob& job)
{
    // Four pages to a column: row 12 keeps one '>' for every sector begun.
    console_set_cursor(static_cast<int>(job.page_index / PAGES_PER_SECTOR), PROGRESS_ROW);
    copy_image_page(job.page_index);
    out_text(">LOD0\n");
    out_text(" WRT0\n");
    move_to(job, PROGRAM_PAGE);
    return true;
}

bool erase_sector(FlashJob& job)
{
    if (!spi_write_enable() || !spi_sector_erase(static_cast<uint8_t>(job.page_index))) return false;
    out_text(" WRT1\n");
    move_to(job, LOAD_PAGE);
    return true;
}

bool program_page(FlashJob& job)
{
    if (!spi_write_enable() || !spi_program_page(static_cast<uint8_t>(job.page_index), true)) return false;
    out_text(" VRY2\n");
    move_to(job, VERIFY_PAGE);
    return true;
}

bool verify_page(FlashJob& job)
{
    if (!spi_write_disable()) return false;
    const uint8_t result = spi_verify_page(static_cast<uint8_t>(job.page_index), true);
    if (result == VERIFY_EQUAL) {
        ++job.page_index;
        if (job.page_index < PAGE_COUNT) {
            move_to(job, LOAD_PAGE);
        } else {
            out_text(" WSG3\n");
            move_to(job, PROGRAM_SIGNATURE);
        }
        return true;
    }
    if (result != VERIFY_DIFFERENT) return false;

    out_text(" RTYC\n");
    // The whole 1 KB sector is erased and programmed again from its first page.
    job.page_index -= job.page_index % PAGES_PER_SECTOR;
    const unsigned first = job.page_index;
    const unsigned sector = first / PAGES_PER_SECTOR;
    job.sector_retries = sector == job.retry_sector ? job.sector_retries + 1 : 1;
    job.retry_sector = sector;
    if (job.sector_retries > SECTOR_RETRY_LIMIT) {
        out_printf("give up: sector of pages %u..%u still differs after %u retries\n", first,
                   first + PAGES_PER_SECTOR - 1, SECTOR_RETRY_LIMIT);
        finish(job, JOB_GAVE_UP);
        return true;
    }
    if (++job.job_sector_retries > JOB_SECTOR_RETRY_LIMIT) {
        out_printf("give up: sector of pages %u..%u differs after %u sector retries in this job\n", first,
                   first + PAGES_PER_SECTOR - 1, JOB_SECTOR_RETRY_LIMIT);
        finish(job, JOB_GAVE_UP);
        return true;
    }
    move_to(job, ERASE_SECTOR);
    return true;
}

bool program_signature(FlashJob& job)
{
    copy_image_page(0);
    if (!spi_write_enable() || !spi_program_page(0, false)) return false;
    out_text(" VSG4\n");
    move_to(job, VERIFY_SIGNATURE);
    return true;
}

bool verify_signature(FlashJob& job)
{
    if (!spi_write_disable()) return false;
    // Page 0 read back from the signature block to its end, against the
    // image's page 0 that PROGRAM_SIGNATURE left in the page buffer.
    const uint8_t result = spi_verify_page(0, false);
    if (result == VERIFY_NO_ACK) return false;
    if (result == VERIFY_DIFFERENT) {
        // The whole flash is erased and programmed again from page 0.
        if (++job.restarts > RESTART_LIMIT) {
            out_printf("give up: signature block still differs after %u restarts from ERASE_CHIP\n",
                       RESTART_LIMIT);
            finish(job, JOB_GAVE_UP);
            return true;
        }
        job.page_index = 0;
        job.sector_retries = 0;
        move_to(job, ERASE_CHIP);
        return true;
    }
    out_text(" QUT\n");
    sleep_ms(AFTER_SIGNATURE_MS);
    move_to(job, EXIT_FOLLOW);
    return true;
}

} // namespace sequencer
