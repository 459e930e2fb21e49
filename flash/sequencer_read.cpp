// The state of the read jobs: every page of the flash into the job's copy,
// with the page read of a verification, then on to the shared ending.
#include "flash/image.h"
#include "flash/page.h"
#include "flash/sequencer_job.h"
#include "port/console.h"

namespace sequencer {

// Reads one page into the copy; after the last, takes the version to wait
// for from what the flash holds.
bool read_page(FlashJob& job)
{
    if (job.page_index % PAGES_PER_SECTOR == 0 && job.progress_page <= job.page_index) {
        // One mark for each sector begun, as the flash job leaves them.
        console_set_cursor(static_cast<int>(job.page_index / PAGES_PER_SECTOR), PROGRESS_ROW);
        out_text(">RD\n");
        job.progress_page = job.page_index + 1;
    }
    if (!spi_read_page(static_cast<uint8_t>(job.page_index), job.copy + job.page_index * PAGE_SIZE)) return false;
    if (++job.page_index < PAGE_COUNT) return true;

    job.version_known = image_has_signature(job.copy);
    if (job.version_known) {
        // The controller should come back running what its flash holds.
        const char* version = reinterpret_cast<const char*>(job.copy + IMAGE_VERSION_OFFSET);
        out_printf("Flash version %c %c %c\n", version[0], version[2], version[3]);
        image_parse_fwver(version);
        out_text("\n");
    }
    move_to(job, EXIT_FOLLOW);
    return true;
}

} // namespace sequencer
