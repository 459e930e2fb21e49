// One job on the sequencer's state machine and its states, for the
// sequencer's own files: sequencer.cpp starts and runs a job,
// sequencer_write.cpp holds the states that write the flash,
// sequencer_read.cpp the state that reads it, and sequencer_end.cpp the
// ending that every job shares.
#pragma once
#include <cstdint>

#include "flash/sequencer.h"

constexpr unsigned PAGE_COUNT = 256;
constexpr unsigned PAGES_PER_SECTOR = 4;

// Where a job stands, the counts behind its bounds, and where a read job puts
// its pages. Made fresh for each job, so nothing of an earlier job reaches
// the next; making one also starts the transport's health afresh, so a chip
// that fell silent in an earlier job does not silence this one.
struct FlashJob {
    explicit FlashJob(FlashState first_state, uint8_t* copy_to = nullptr);

    // A state's run either fails (the state runs again at once) or moves the
    // job on by setting these.
    FlashState state;
    unsigned page_index = 0; // stays at PAGE_COUNT once every page is done
    bool over = false;
    JobEnd end = JOB_GAVE_UP;
    uint8_t reset_attempts = 0; // watchdog resets since EXIT_FOLLOW

    // Counts behind the bounds. The counts of failed runs start again
    // whenever the job moves on to another state or page.
    uint64_t moved_on_at = 0; // the transport's access count when the job last moved on
    unsigned answered_failures = 0;
    unsigned retry_sector = 0;
    unsigned sector_retries = 0;
    unsigned job_sector_retries = 0;
    unsigned restarts = 0;

    // The read jobs.
    uint8_t* copy = nullptr;   // where the pages go, IMAGE_SIZE bytes
    unsigned progress_page = 0; // the page whose sector mark was printed last, plus 1
    bool version_known = true;  // false when the flash read holds no signature
};

namespace sequencer {

inline void move_to(FlashJob& job, FlashState next) { job.state = next; }

// Ends the job: the state machine stops after the current state's run.
inline void finish(FlashJob& job, JobEnd end)
{
    job.end = end;
    job.over = true;
}

// The states, in the order of their numbers. Each runs its steps once:
// false when a step failed (the state runs again); true when the job moved
// on or ended.
bool erase_chip(FlashJob& job);
bool leave_follow(FlashJob& job);
bool reset_after_erase(FlashJob& job);
bool reenter_follow(FlashJob& job);
bool load_page(FlashJob& job);
bool erase_sector(FlashJob& job);
bool program_page(FlashJob& job);
bool verify_page(FlashJob& job);
bool program_signature(FlashJob& job);
bool verify_signature(FlashJob& job);
bool exit_follow(FlashJob& job);
bool wdt_reset(FlashJob& job);
bool check_version(FlashJob& job);
bool recover_session(FlashJob& job);
bool read_page(FlashJob& job);

} // namespace sequencer
