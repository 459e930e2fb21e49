#include "flash/sequencer.h"

#include <cstring>

#include "chip/mailbox.h"
#include "chip/session.h"
#include "flash/follow.h"
#include "flash/image.h"
#include "flash/page.h"
#include "port/clock.h"
#include "port/console.h"

namespace {

constexpr unsigned PAGE_COUNT = 256;
constexpr unsigned PAGES_PER_SECTOR = 4;

// Pauses after a state's success, for the chip and its flash to settle.
constexpr uint32_t AFTER_CHIP_ERASE_MS = 200;
constexpr uint32_t AFTER_ERASE_RESET_MS = 2000;
constexpr uint32_t AFTER_SIGNATURE_MS = 500;
constexpr uint32_t BEFORE_VERSION_QUERY_MS = 6000;

// The bounds that end a job on a chip that has stopped answering, or on a
// flash that does not take its data, without ever ending one on a chip that
// merely loses exchanges. A state that fails runs again at once, as often as
// it takes, while the chip keeps answering; each bound below is reached by
// random loss of up to 20 % of the exchanges with a chance far below one in
// a billion per job (README: Bounds).
//
// The chip stopped answering: this many executes in a row without ACK. At
// 20 % random loss the chance of such a stretch at a given exchange is
// 0.2^64, about 2e-45.
constexpr uint32_t SILENT_EXCHANGE_LIMIT = 64;
// A state whose runs keep failing although the chip acknowledged every
// exchange of them (wrong identification, an erase that never ends, follow
// mode that does not end): lost ACKs cannot cause such a run, so a few are
// enough to tell.
constexpr unsigned ANSWERED_FAILURE_LIMIT = 5;
// Any state failing run after run, whatever the cause, for this many port
// accesses without the job moving on: the last resort for a chip that both
// loses exchanges and fails otherwise, and a bound on the time any state can
// hold the job (30 s at 1 us per access, plus the run under way, at most an
// erase poll of 3.4 million). At 20 % loss a page program run (16 chunks
// that are never retried, at most about 8,000 accesses with slow handshakes)
// fails with a chance of about 0.97, so the 3,700 or more failed runs in a
// row that this takes come with a chance below 1e-45.
constexpr uint64_t STUCK_ACCESS_LIMIT = 30'000'000;
// The flash does not take its data: verifications that found a difference.
// Only page 0 differs after random loss (a signature skip cut short sends the
// rest of the page into an ended program command): measured at 20 % loss, a
// pass over sector 0 ends in a retry with a chance of about 0.66 (0.18 at
// 10 %), so 101 in a row come with about 6e-19.
constexpr unsigned SECTOR_RETRY_LIMIT = 100;       // retries of one sector in a row
constexpr unsigned JOB_SECTOR_RETRY_LIMIT = 256;   // sector retries in one job
constexpr unsigned RESTART_LIMIT = 3;              // restarts from the chip erase in one job

// The states by number, for the line that says which one gave up.
constexpr const char* STATE_NAMES[] = {
    "ERASE_CHIP",        "LEAVE_FOLLOW",     "RESET_AFTER_ERASE", "REENTER_FOLLOW", "LOAD_PAGE",
    "ERASE_SECTOR",      "PROGRAM_PAGE",     "VERIFY_PAGE",       "PROGRAM_SIGNATURE",
    "VERIFY_SIGNATURE",  "EXIT_FOLLOW",      "WDT_RESET",         "CHECK_VERSION",  "RECOVER_SESSION",
    "READ_PAGE",
};
static_assert(sizeof STATE_NAMES / sizeof STATE_NAMES[0] == READ_PAGE + 1);

// The jobs that run on the state machine: the flash job, and the two that
// read the whole flash and end as the flash job does.
enum class Job : uint8_t { Flash, Read, Verify };

uint8_t reset_attempts = 0;
bool job_succeeded = false;
Job job = Job::Flash;

// Where the job stands. A state's run either fails (the state runs again at
// once) or moves the job on by setting these.
FlashState state = ERASE_CHIP;
unsigned page_index = 0;
bool job_over = false;

// Counts behind the bounds. The counts of failed runs start again whenever
// the job moves on to another state or page.
uint64_t moved_on_at = 0; // the transport's access count when the job last moved on
unsigned answered_failures = 0;
unsigned retry_sector = 0;
unsigned sector_retries = 0;
unsigned job_sector_retries = 0;
unsigned restarts = 0;

// The read jobs: their copy of the flash, how far it got, and what it found.
uint8_t flash_copy[IMAGE_SIZE];
unsigned progress_page = 0;   // the page whose sector mark was printed last, plus 1
bool copy_has_signature = false;
bool backup_saved = false;
uint8_t read_outcome = READ_FAILED;

void move_to(FlashState next) { state = next; }

// Compares the copy of the flash with the loaded image and prints what differs.
uint8_t compare_with_image()
{
    const uint8_t* image = image_buffer();
    unsigned differing = 0;
    size_t first = IMAGE_SIZE;
    for (size_t address = 0; address < IMAGE_SIZE; ++address) {
        if (flash_copy[address] == image[address]) continue;
        if (differing++ == 0) first = address;
    }
    if (differing == 0) return READ_OK;
    out_printf("first difference at 0x%04X, %u bytes differ\n", static_cast<unsigned>(first), differing);
    return READ_DIFFERS;
}

// Ends a read job with its closing line, which tells what was read; lines
// before it tell how the controller's restart went.
void close_read_job()
{
    if (job == Job::Read) {
        if (!backup_saved) image_backup_discard();
        read_outcome = backup_saved ? READ_OK : READ_FAILED;
        out_text(backup_saved ? "flash read success\n" : "flash read fail\n");
    } else {
        // The page index stays at the page count once every page was read.
        const bool every_page_read = page_index == PAGE_COUNT;
        read_outcome = every_page_read ? compare_with_image() : static_cast<uint8_t>(READ_FAILED);
        out_text(read_outcome == READ_OK       ? "flash verify equal\n"
                 : read_outcome == READ_DIFFERS ? "flash verify differs\n"
                                                 : "flash verify fail\n");
    }
    job_over = true;
}

// Ends the job after the caller has printed the line that names what gave up.
void give_up()
{
    if (job != Job::Flash) {
        close_read_job();
        return;
    }
    out_text("flash progress fail\n");
    job_over = true;
}

void copy_image_page(unsigned page)
{
    memcpy(page_buffer(), image_buffer() + page * PAGE_SIZE, PAGE_SIZE);
}

bool erase_chip()
{
    if (!spi_write_enable() || !spi_chip_erase()) return false;
    out_text(" ERA\n");
    sleep_ms(AFTER_CHIP_ERASE_MS);
    move_to(LEAVE_FOLLOW);
    return true;
}

bool leave_follow()
{
    if (!spi_write_disable() || !follow_exit()) return false;
    move_to(RESET_AFTER_ERASE);
    return true;
}

bool reset_after_erase()
{
    if (!chip_wdt_reset()) return false;
    sleep_ms(AFTER_ERASE_RESET_MS);
    move_to(REENTER_FOLLOW);
    return true;
}

bool reenter_follow()
{
    if (!chip_identify() || !chip_check_registers() || !follow_enter()) return false;
    move_to(LOAD_PAGE);
    return true;
}

bool load_page()
{
    // Four pages to a column: row 12 keeps one '>' for every sector begun.
    console_set_cursor(static_cast<int>(page_index / PAGES_PER_SECTOR), PROGRESS_ROW);
    copy_image_page(page_index);
    out_text(">LOD0\n");
    out_text(" WRT0\n");
    move_to(PROGRAM_PAGE);
    return true;
}

bool erase_sector()
{
    if (!spi_write_enable() || !spi_sector_erase(static_cast<uint8_t>(page_index))) return false;
    out_text(" WRT1\n");
    move_to(LOAD_PAGE);
    return true;
}

bool program_page()
{
    if (!spi_write_enable() || !spi_program_page(static_cast<uint8_t>(page_index), true)) return false;
    out_text(" VRY2\n");
    move_to(VERIFY_PAGE);
    return true;
}

bool verify_page()
{
    if (!spi_write_disable()) return false;
    const uint8_t result = spi_verify_page(static_cast<uint8_t>(page_index), true);
    if (result == VERIFY_EQUAL) {
        ++page_index;
        if (page_index < PAGE_COUNT) {
            move_to(LOAD_PAGE);
        } else {
            out_text(" WSG3\n");
            move_to(PROGRAM_SIGNATURE);
        }
        return true;
    }
    if (result != VERIFY_DIFFERENT) return false;

    out_text(" RTYC\n");
    // The whole 1 KB sector is erased and programmed again from its first page.
    page_index -= page_index % PAGES_PER_SECTOR;
    const unsigned sector = page_index / PAGES_PER_SECTOR;
    sector_retries = sector == retry_sector ? sector_retries + 1 : 1;
    retry_sector = sector;
    if (sector_retries > SECTOR_RETRY_LIMIT) {
        out_printf("give up: sector of pages %u..%u still differs after %u retries\n", page_index,
                   page_index + PAGES_PER_SECTOR - 1, SECTOR_RETRY_LIMIT);
        give_up();
        return true;
    }
    if (++job_sector_retries > JOB_SECTOR_RETRY_LIMIT) {
        out_printf("give up: sector of pages %u..%u differs after %u sector retries in this job\n", page_index,
                   page_index + PAGES_PER_SECTOR - 1, JOB_SECTOR_RETRY_LIMIT);
        give_up();
        return true;
    }
    move_to(ERASE_SECTOR);
    return true;
}

bool program_signature()
{
    copy_image_page(0);
    if (!spi_write_enable() || !spi_program_page(0, false)) return false;
    out_text(" VSG4\n");
    move_to(VERIFY_SIGNATURE);
    return true;
}

bool verify_signature()
{
    if (!spi_write_disable()) return false;
    // Page 0 read back from the signature block to its end, against the image's page 0.
    const uint8_t result = spi_verify_page(0, false);
    if (result == VERIFY_NO_ACK) return false;
    if (result == VERIFY_DIFFERENT) {
        // The whole flash is erased and programmed again from page 0.
        if (++restarts > RESTART_LIMIT) {
            out_printf("give up: signature block still differs after %u restarts from ERASE_CHIP\n",
                       RESTART_LIMIT);
            give_up();
            return true;
        }
        page_index = 0;
        sector_retries = 0;
        move_to(ERASE_CHIP);
        return true;
    }
    out_text(" QUT\n");
    sleep_ms(AFTER_SIGNATURE_MS);
    move_to(EXIT_FOLLOW);
    return true;
}

bool exit_follow()
{
    if (!follow_exit()) return false;
    reset_attempts = 0;
    out_text(" dk_flash5937_exitfollow and waiting for finish\n");
    move_to(WDT_RESET);
    return true;
}

bool wdt_reset()
{
    if (!chip_wdt_reset()) return false;
    (void)dbgr_exit();
    ++reset_attempts;
    move_to(CHECK_VERSION);
    return true;
}

bool check_version()
{
    if (job != Job::Flash && !copy_has_signature) {
        // Nothing in the flash that the controller could run: it has left
        // DBGR, and there is no version to wait for.
        out_text("The flash holds no signature: no firmware version to check\n");
        close_read_job();
        return true;
    }
    if (reset_attempts > MAX_RESET_ATTEMPTS) {
        if (job != Job::Flash) {
            out_printf("The controller did not run version %x after %u resets\n", image_fwver(),
                       MAX_RESET_ATTEMPTS + 1u);
            close_read_job();
            return true;
        }
        out_text("flash progress fail\n");
        job_over = true;
        return true;
    }
    // The new firmware needs this long to boot before it answers.
    sleep_ms(BEFORE_VERSION_QUERY_MS);
    if (chip_read_version(true, image_fwver()) != VERSION_OK) {
        move_to(RECOVER_SESSION);
        return true;
    }
    if (job != Job::Flash) {
        close_read_job();
        return true;
    }
    out_text("flash progress success\n");
    job_succeeded = true;
    mbx_send_command(MBX_CMD_FLASH_END);
    job_over = true;
    return true;
}

bool recover_session()
{
    if (!dbgr_enter() || !session_reestablish() || !follow_exit()) return false;
    move_to(WDT_RESET);
    return true;
}

// Reads one page into the copy of the flash; after the last, keeps the copy
// (a back-up) and takes the version to check from it.
bool read_page()
{
    if (page_index % PAGES_PER_SECTOR == 0 && progress_page <= page_index) {
        // One mark for each sector begun, as the flash job leaves them.
        console_set_cursor(static_cast<int>(page_index / PAGES_PER_SECTOR), PROGRESS_ROW);
        out_text(">RD\n");
        progress_page = page_index + 1;
    }
    if (!spi_read_page(static_cast<uint8_t>(page_index), flash_copy + page_index * PAGE_SIZE)) return false;
    if (++page_index < PAGE_COUNT) return true;

    if (job == Job::Read) backup_saved = image_backup_commit(flash_copy);
    copy_has_signature = image_has_signature(flash_copy);
    if (copy_has_signature) {
        // The controller should come back running what its flash holds.
        const char* version = reinterpret_cast<const char*>(flash_copy + IMAGE_VERSION_OFFSET);
        out_printf("Flash version %c %c %c\n", version[0], version[2], version[3]);
        image_parse_fwver(version);
        out_text("\n");
    }
    move_to(EXIT_FOLLOW);
    return true;
}

// Runs the current state once; false when one of its steps failed.
bool run_state()
{
    switch (state) {
    case ERASE_CHIP: return erase_chip();
    case LEAVE_FOLLOW: return leave_follow();
    case RESET_AFTER_ERASE: return reset_after_erase();
    case REENTER_FOLLOW: return reenter_follow();
    case LOAD_PAGE: return load_page();
    case ERASE_SECTOR: return erase_sector();
    case PROGRAM_PAGE: return program_page();
    case VERIFY_PAGE: return verify_page();
    case PROGRAM_SIGNATURE: return program_signature();
    case VERIFY_SIGNATURE: return verify_signature();
    case EXIT_FOLLOW: return exit_follow();
    case WDT_RESET: return wdt_reset();
    case CHECK_VERSION: return check_version();
    case RECOVER_SESSION: return recover_session();
    case READ_PAGE: return read_page();
    }
    return false;
}

// After a failed run of the current state: true, after the line that names
// what gave up, when a bound ends the job. every_exchange_acknowledged tells
// whether the run failed although the chip acknowledged all its exchanges.
bool bound_reached(bool every_exchange_acknowledged)
{
    const char* name = STATE_NAMES[state];
    if (mbx_chip_silent()) {
        out_printf("give up: the chip stopped answering: its mailbox did not move in %u waits in a row (in %s)\n",
                   MBX_SILENT_WAIT_LIMIT, name);
        return true;
    }
    if (mbx_unacknowledged_in_row() >= SILENT_EXCHANGE_LIMIT) {
        out_printf("give up: the chip stopped answering: no ACK in %u exchanges in a row (in %s)\n",
                   SILENT_EXCHANGE_LIMIT, name);
        return true;
    }
    if (every_exchange_acknowledged && ++answered_failures >= ANSWERED_FAILURE_LIMIT) {
        out_printf("give up: %s failed %u times although the chip acknowledged every exchange\n", name,
                   ANSWERED_FAILURE_LIMIT);
        return true;
    }
    if (mbx_port_accesses() - moved_on_at >= STUCK_ACCESS_LIMIT) {
        out_printf("give up: %s kept failing for %llu port accesses\n", name,
                   static_cast<unsigned long long>(STUCK_ACCESS_LIMIT));
        return true;
    }
    return false;
}

// Image, job start marker, DBGR and follow mode. False ends the job silently.
bool start_job()
{
    if (!image_load()) return false;
    mbx_send_command(MBX_CMD_FLASH_BEGIN);
    // Up to 3 attempts of dbgr_enter, follow_exit, chip_identify and
    // chip_check_registers: the re-establishing sequence of the session.
    if (!session_reestablish()) return false;
    return follow_enter();
}

} // namespace

void flash_set_reset_attempts(uint8_t value) { reset_attempts = value; }

uint8_t flash_reset_attempts() { return reset_attempts; }

namespace {

// Everything a job starts from.
void begin_job(Job kind, FlashState first_state)
{
    job = kind;
    job_succeeded = false;
    read_outcome = READ_FAILED;
    state = first_state;
    page_index = 0;
    job_over = false;
    answered_failures = 0;
    retry_sector = 0;
    sector_retries = 0;
    job_sector_retries = 0;
    restarts = 0;
    progress_page = 0;
    copy_has_signature = false;
    backup_saved = false;
    mbx_reset_health();
}

// Runs the states until the job is over.
void run_states()
{
    moved_on_at = mbx_port_accesses();
    while (!job_over) {
        const uint64_t unacknowledged_before = mbx_unacknowledged_total();
        if (run_state()) {
            moved_on_at = mbx_port_accesses();
            answered_failures = 0;
            continue;
        }
        // A failed state runs again at once, unless a bound says that the
        // chip is gone or keeps failing for a reason other than lost ACKs.
        if (bound_reached(mbx_unacknowledged_total() == unacknowledged_before)) give_up();
    }
}

// The read jobs: DBGR and follow mode as for the flash job, without its
// markers, since nothing is written.
int read_job(Job kind)
{
    begin_job(kind, READ_PAGE);
    if (kind == Job::Verify && !image_load()) return 1;
    if (!session_reestablish() || !follow_enter()) {
        close_read_job();
        return 1;
    }
    run_states();
    return 1;
}

} // namespace

int flash_job()
{
    begin_job(Job::Flash, ERASE_CHIP);
    if (!start_job()) return 1;
    run_states();
    return 1;
}

int flash_read_job() { return read_job(Job::Read); }

int flash_verify_job() { return read_job(Job::Verify); }

uint8_t flash_read_outcome() { return read_outcome; }

bool flash_job_succeeded() { return job_succeeded; }
