// Starting and running a job on the state machine: the job start of each
// kind, the loop that runs the current state until the job is over, and the
// bounds that end a job on a chip that has stopped answering or keeps
// failing. The states themselves: sequencer_write.cpp, sequencer_read.cpp,
// sequencer_end.cpp.
#include "flash/sequencer.h"

#include "chip/mailbox.h"
#include "flash/follow.h"
#include "flash/image.h"
#include "flash/sequencer_job.h"
#include "port/console.h"

namespace {

// The bounds that end a job on a chip that has stopped answering, without
// ever ending one on a chip that merely loses exchanges. A state that fails
// runs again at once, as often as it takes, while the chip keeps answering;
// each bound below (and those of a flash that does not take its data, in
// sequencer_write.cpp) is reached by random loss of up to 20 % of the
// exchanges with a chance far below one in a billion per job
// (docs/decisions.md: Bounds).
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

// The states by number, for the line that says which one gave up.
constexpr char STATE_NAMES[][18] = {
    "ERASE_CHIP",       "LEAVE_FOLLOW", "RESET_AFTER_ERASE", "REENTER_FOLLOW", "LOAD_PAGE",
    "ERASE_SECTOR",     "PROGRAM_PAGE", "VERIFY_PAGE",       "PROGRAM_SIGNATURE",
    "VERIFY_SIGNATURE", "EXIT_FOLLOW",  "WDT_RESET",         "CHECK_VERSION",  "RECOVER_SESSION",
    "READ_PAGE",
};
static_assert(sizeof STATE_NAMES / sizeof STATE_NAMES[0] == READ_PAGE + 1);

// Runs the current state once; false when one of its steps failed.
bool run_state(FlashJob& job)
{
    using namespace sequencer;
    switch (job.state) {
    case ERASE_CHIP: return erase_chip(job);
    case LEAVE_FOLLOW: return leave_follow(job);
    case RESET_AFTER_ERASE: return reset_after_erase(job);
    case REENTER_FOLLOW: return reenter_follow(job);
    case LOAD_PAGE: return load_page(job);
    case ERASE_SECTOR: return erase_sector(job);
    case PROGRAM_PAGE: return program_page(job);
    case VERIFY_PAGE: return verify_page(job);
    case PROGRAM_SIGNATURE: return program_signature(job);
    case VERIFY_SIGNATURE: return verify_signature(job);
    case EXIT_FOLLOW: return exit_follow(job);
    case WDT_RESET: return wdt_reset(job);
    case CHECK_VERSION: return check_version(job);
    case RECOVER_SESSION: return recover_session(job);
    case READ_PAGE: return read_page(job);
    }
    return false;
}

// After a failed run of the current state: true, after the line that names
// what gave up, when a bound ends the job. every_exchange_acknowledged tells
// whether the run failed although the chip acknowledged all its exchanges.
bool bound_reached(FlashJob& job, bool every_exchange_acknowledged)
{
    const char* name = STATE_NAMES[job.state];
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
    if (every_exchange_acknowledged && ++job.answered_failures >= ANSWERED_FAILURE_LIMIT) {
        out_printf("give up: %s failed %u times although the chip acknowledged every exchange\n", name,
                   ANSWERED_FAILURE_LIMIT);
        return true;
    }
    if (mbx_port_accesses() - job.moved_on_at >= STUCK_ACCESS_LIMIT) {
        out_printf("give up: %s kept failing for %llu port accesses\n", name,
                   static_cast<unsigned long long>(STUCK_ACCESS_LIMIT));
        return true;
    }
    return false;
}

// Runs the states until the job is over; how it ended.
JobEnd run_states(FlashJob& job)
{
    job.moved_on_at = mbx_port_accesses();
    while (!job.over) {
        const uint64_t unacknowledged_before = mbx_unacknowledged_total();
        if (run_state(job)) {
            job.moved_on_at = mbx_port_accesses();
            job.answered_failures = 0;
            continue;
        }
        // A failed state runs again at once, unless a bound says that the
        // chip is gone or keeps failing for a reason other than lost ACKs.
        if (bound_reached(job, mbx_unacknowledged_total() == unacknowledged_before)) {
            sequencer::finish(job, JOB_GAVE_UP);
        }
    }
    return job.end;
}

// DBGR, with follow mode left and the chip identified and checked, then
// follow mode: where every job starts its states.
bool set_up()
{
    // Up to 3 attempts of dbgr_enter, follow_exit, chip_identify and
    // chip_check_registers: the re-establishing sequence of the session.
    return session_reestablish() && follow_enter();
}

} // namespace

FlashJob::FlashJob(FlashState first_state, uint8_t* copy_to) : state(first_state), copy(copy_to)
{
    mbx_reset_health();
}

JobEnd flash_job()
{
    FlashJob job(ERASE_CHIP);
    if (!image_load()) return JOB_IMAGE_REFUSED;
    mbx_send_command(MBX_CMD_FLASH_BEGIN);
    // A set-up that fails ends the job without a line of its own.
    if (!set_up()) return JOB_SET_UP_FAILED;
    if (run_states(job) != JOB_VERSION_RUNS) {
        out_text("flash progress fail\n");
        return job.end;
    }
    out_text("flash progress success\n");
    mbx_send_command(MBX_CMD_FLASH_END);
    return job.end;
}

FlashCopy flash_read_job()
{
    FlashCopy copy;
    FlashJob job(READ_PAGE, copy.bytes);
    copy.end = set_up() ? run_states(job) : JOB_SET_UP_FAILED;
    copy.whole = job.page_index == PAGE_COUNT;
    if (copy.end == JOB_VERSION_NOT_RUN) {
        out_printf("The controller did not run version %x after %u resets\n", image_fwver(),
                   MAX_RESET_ATTEMPTS + 1u);
    }
    return copy;
}

FlashCopy flash_verify_job()
{
    if (!image_load()) return FlashCopy{.end = JOB_IMAGE_REFUSED};
    return flash_read_job();
}
