// The flash job: load the image, bring the chip into DBGR and follow mode,
// erase, program and verify every page, write the signature block last,
// reset the chip and confirm that it runs the image's version.
#pragma once
#include <cstdint>

enum FlashState : uint8_t {
    ERASE_CHIP = 0,
    LEAVE_FOLLOW = 1,
    RESET_AFTER_ERASE = 2,
    REENTER_FOLLOW = 3,
    LOAD_PAGE = 4,
    ERASE_SECTOR = 5,
    PROGRAM_PAGE = 6,
    VERIFY_PAGE = 7,
    PROGRAM_SIGNATURE = 8,
    VERIFY_SIGNATURE = 9,
    EXIT_FOLLOW = 10,
    WDT_RESET = 11,
    CHECK_VERSION = 12,
    RECOVER_SESSION = 13,
    READ_PAGE = 14, // the read jobs: one page into the copy of the flash
};

// Console row of the progress display.
constexpr int PROGRESS_ROW = 12;
// Watchdog resets after which the post-flash version check gives up (above 20).
constexpr uint8_t MAX_RESET_ATTEMPTS = 20;

// Process-wide count of post-flash watchdog resets.
void flash_set_reset_attempts(uint8_t value);
uint8_t flash_reset_attempts();

// Runs one whole flash job. Returns 1 whatever the outcome (the thread's exit code).
int flash_job();
// True when the last flash_job ended with "flash progress success\n".
bool flash_job_succeeded();

// What a read job found, by its closing line.
enum ReadOutcome : uint8_t {
    READ_FAILED = 0,  // "flash read fail", "flash verify fail": the flash could not be read
    READ_OK = 1,      // "flash read success", "flash verify equal"
    READ_DIFFERS = 2, // "flash verify differs"
};

// Reads the whole flash into the back-up that image_backup_open began, then
// restarts the controller as the flash job ends. Returns 1 like flash_job.
int flash_read_job();
// Loads the image named by image_path, reads the whole flash and compares
// it with the image, then restarts the controller. Returns 1 like flash_job.
int flash_verify_job();
// The outcome of the last read job; READ_FAILED also when the image was refused.
uint8_t flash_read_outcome();
