// The jobs of the flash sequencer's state machine. The flash job loads the
// image, brings the chip into DBGR and follow mode, erases, programs and
// verifies every page, writes the signature block last, resets the chip and
// confirms that it runs the image's version. The read jobs read every page
// into a copy of the flash and hand it back. All of them end alike: leave
// follow mode, reset the chip by its watchdog, leave DBGR and wait for the
// controller to run the version expected.
#pragma once
#include <cstdint>

#include "flash/image.h"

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

// How a job ended.
enum JobEnd : uint8_t {
    JOB_IMAGE_REFUSED = 0,   // image_load refused the image (its message said why): nothing went to the chip
    JOB_SET_UP_FAILED = 1,   // DBGR and follow mode were not reached: the flash is untouched
    JOB_GAVE_UP = 2,         // a bound ended the job, after the line that names it
    JOB_VERSION_NOT_RUN = 3, // the controller did not run the version expected after 21 resets
    JOB_NO_VERSION = 4,      // the flash read holds no signature: reset, with no version to wait for
    JOB_VERSION_RUNS = 5,    // the controller runs the version expected
};

// Runs one whole flash job; how it ended. It succeeded only with
// JOB_VERSION_RUNS, after "flash progress success\n" and MBX_CMD_FLASH_END;
// a job that gave up or never saw the version ends with "flash progress fail\n".
JobEnd flash_job();

// What a read job hands back: how it ended, and the flash as it read it.
struct FlashCopy {
    JobEnd end = JOB_SET_UP_FAILED;
    bool whole = false;             // every page was read: bytes hold the whole flash
    uint8_t bytes[IMAGE_SIZE] = {}; // the pages read, from flash address 0
};

// DBGR and follow mode as for the flash job, without its markers; reads every
// page, then restarts the controller as the flash job ends, waiting for the
// version the flash holds.
FlashCopy flash_read_job();
// Loads the image named by image_path for the caller to compare with, then
// reads as flash_read_job does. JOB_IMAGE_REFUSED when the image was refused.
FlashCopy flash_verify_job();
