#include "app/app.h"

#include <cstring>
#include <system_error>
#include <thread>

#include "chip/session.h"
#include "flash/follow.h"
#include "flash/image.h"
#include "flash/sequencer.h"
#include "port/console.h"
#include "port/driver.h"
#include "port/job_guard.h"
#include "port/port_io.h"

namespace {

// The Super I/O configuration pairs through which the chip may answer, and
// the indexes of its ID bytes there.
constexpr uint16_t CONFIG_PORT_FIRST = 0x2E;
constexpr uint16_t CONFIG_PORT_SECOND = 0x4E;
constexpr uint8_t CONFIG_INDEX_ID_HIGH = 0x20;
constexpr uint8_t CONFIG_INDEX_ID_LOW = 0x21;
constexpr uint8_t CHIP_ID_HIGH_NIBBLE = 0x50;

constexpr uint16_t CHIP_ID_NO_IO = 0x0000;
constexpr uint16_t CHIP_ID_NONE = 0xFFFF;

uint16_t config_port = CONFIG_PORT_FIRST;

uint8_t config_read(uint16_t index_port, uint8_t index)
{
    port_write(index_port, index);
    return port_read(static_cast<uint16_t>(index_port + 1));
}

// The pair whose ID high byte has the chip's high nibble; the first pair
// when neither has it. Nothing else is written to the configuration ports.
uint16_t config_port_probe()
{
    if ((config_read(CONFIG_PORT_FIRST, CONFIG_INDEX_ID_HIGH) & 0xF0) == CHIP_ID_HIGH_NIBBLE) return CONFIG_PORT_FIRST;
    if ((config_read(CONFIG_PORT_SECOND, CONFIG_INDEX_ID_HIGH) & 0xF0) == CHIP_ID_HIGH_NIBBLE) return CONFIG_PORT_SECOND;
    return CONFIG_PORT_FIRST;
}

uint16_t chip_id_read()
{
    const uint8_t high = config_read(config_port, CONFIG_INDEX_ID_HIGH);
    const uint8_t low = config_read(config_port, CONFIG_INDEX_ID_LOW);
    return static_cast<uint16_t>(high << 8 | low);
}

// Console, port layer, probe, ID check and banner. False when the chip ID
// stops the program.
bool start_up()
{
    console_shell_clear();
    flash_set_reset_attempts(0);
    console_clear();
    driver_cleanup_stale();
    // The lines of an earlier run's cleanup leave the screen.
    console_clear();
    // Not tested: without port access every read yields 0x00 and the ID
    // check below reports it.
    (void)driver_open(true);

    config_port = config_port_probe();
    const uint16_t chip_id = chip_id_read();
    if (chip_id == CHIP_ID_NO_IO) {
        out_text("Error: IO Initialize Fail!!!!\n");
        return false;
    }
    if (chip_id == CHIP_ID_NONE) {
        out_printf("Address 0x%02X : 0x%02X\n", config_port, chip_id);
        out_text("Error: ID Fail!!!!\n");
        return false;
    }
    console_set_cursor(0, 0);
    out_printf("Address 0x%02X : 0x%02X\n", config_port, chip_id);
    out_printf("Flash 5937 Utility Version :  %s\n", VERSION_STRING);
    return true;
}

// What the first interrupt during a job prints; the job goes on.
constexpr const char* FLASH_JOB_NOTICE =
    "The flash is in progress: stopping now would leave the controller without firmware. The job goes on.\n";
constexpr const char* READ_JOB_NOTICE =
    "The flash is being read: stopping now would leave the controller in its debug mode. The job goes on.\n";

// Runs a job on a worker thread and waits for it, with the signals that
// would end the program held off from the job's first port access to its
// end: while it only opens and reads its image, the chip is as it was and the
// run may be stopped. False when the thread could not start: no job ran.
bool run_job(int (*body)(), const char* notice)
{
    job_guard_begin(notice);
    std::thread worker;
    try {
        worker = std::thread([body] { (void)body(); });
    } catch (const std::system_error&) {
        job_guard_end();
        return false;
    }
    worker.join();
    job_guard_end();
    return true;
}

// The flash job; true when it ended with "flash progress success\n".
bool run_flash_job() { return run_job(flash_job, FLASH_JOB_NOTICE) && flash_job_succeeded(); }

// A read job ("read" or "verify"); its exit code.
int run_read_job(int (*body)())
{
    if (!run_job(body, READ_JOB_NOTICE)) return APP_EXIT_FLASH_FAILED;
    switch (flash_read_outcome()) {
    case READ_OK: return APP_EXIT_OK;
    case READ_DIFFERS: return APP_EXIT_DIFFERS;
    default: return APP_EXIT_FLASH_FAILED;
    }
}

bool is_read_mode(int argc, char** argv) { return argc == 3 && strcmp(argv[2], "read") == 0; }

// One single operation by its mode code; an unknown code does nothing.
// Results are not tested: the operations print what they found.
void run_mode_code(const char* code)
{
    if (strcmp(code, "00") == 0) {
        (void)dbgr_enter();
    } else if (strcmp(code, "01") == 0) {
        (void)chip_identify();
    } else if (strcmp(code, "02") == 0) {
        (void)chip_read_version(false);
    } else if (strcmp(code, "03") == 0) {
        (void)follow_enter();
    } else if (strcmp(code, "04") == 0) {
        (void)follow_exit();
    } else if (strcmp(code, "05") == 0) {
        (void)chip_wdt_reset();
    } else if (strcmp(code, "06") == 0) {
        (void)spi_read_id();
    } else if (strcmp(code, "07") == 0) {
        out_text("exit dbgr \n");
        (void)dbgr_exit();
    }
}

// The status query, a flash job or one operation, by the argument count.
int dispatch(int argc, char** argv)
{
    const int arguments = argc - 1;
    int code = APP_EXIT_OK;
    if (arguments == 0) {
        debug_output(" Parameters 0\n");
        (void)chip_read_version(false);
    } else if (arguments == 1) {
        debug_output(" Parameters 1\n");
        image_set_path(argv[1]);
        if (!run_flash_job()) code = APP_EXIT_FLASH_FAILED;
    } else if (arguments == 2) {
        debug_output(" Parameters 2\n");
        image_set_path(argv[1]);
        if (strcmp(argv[2], "fls") == 0) {
            if (!run_flash_job()) code = APP_EXIT_FLASH_FAILED;
        } else if (strcmp(argv[2], "read") == 0) {
            code = run_read_job(flash_read_job);
        } else if (strcmp(argv[2], "verify") == 0) {
            code = run_read_job(flash_verify_job);
        } else {
            run_mode_code(argv[2]);
        }
    }
    // Three or more arguments: nothing runs.
    image_release();
    return code;
}

} // namespace

int app_main(int argc, char** argv)
{
    // A back-up never replaces a file and needs a place beside it: both are
    // known before the chip is touched at all.
    if (is_read_mode(argc, argv) && !image_backup_open(argv[1])) return APP_EXIT_FLASH_FAILED;
    if (!start_up()) {
        image_backup_discard();
        return APP_EXIT_CHIP_ID;
    }
    return dispatch(argc, argv);
}
