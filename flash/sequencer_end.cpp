// The ending that every job shares: leave follow mode, reset the chip by its
// watchdog, leave DBGR, and wait for the controller to run the version
// expected (FWVER: the image's, or what the flash read holds), bringing the
// chip back into DBGR for another reset as long as it does not, up to 21
// resets. How the job ended goes back to its caller; what follows (the flash
// job's last line, what a read job found) is the caller's.
#include "chip/session.h"
#include "flash/follow.h"
#include "flash/image.h"
#include "flash/sequencer_job.h"
#include "port/clock.h"
#include "port/console.h"

namespace {

// The new firmware needs this long to boot before it answers.
constexpr uint32_t BEFORE_VERSION_QUERY_MS = 6000;

} // namespace

namespace sequencer {

bool exit_follow(FlashJob& job)
{
    if (!follow_exit()) return false;
    job.reset_attempts = 0;
    out_text(" dk_flash5937_exitfollow and waiting for finish\n");
    move_to(job, WDT_RESET);
    return true;
}

bool wdt_reset(FlashJob& job)
{
    if (!chip_wdt_reset()) return false;
    (void)dbgr_exit();
    ++job.reset_attempts;
    move_to(job, CHECK_VERSION);
    return true;
}

bool check_version(FlashJob& job)
{
    if (!job.version_known) {
        // Nothing in the flash that the controller could run: it has left
        // DBGR, and there is no version to wait for.
        out_text("The flash holds no signature: no firmware version to check\n");
        finish(job, JOB_NO_VERSION);
        return true;
    }
    if (job.reset_attempts > MAX_RESET_ATTEMPTS) {
        finish(job, JOB_VERSION_NOT_RUN);
        return true;
    }
    sleep_ms(BEFORE_VERSION_QUERY_MS);
    if (chip_read_version(true, image_fwver()) != VERSION_OK) {
        move_to(job, RECOVER_SESSION);
        return true;
    }
    finish(job, JOB_VERSION_RUNS);
    return true;
}

bool recover_session(FlashJob& job)
{
    if (!dbgr_enter() || !session_reestablish() || !follow_exit()) return false;
    move_to(job, WDT_RESET);
    return true;
}

} // namespace sequencer
