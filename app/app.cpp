#include "app/app.h"

#include <cstring>
#include <system_error>
#include <thread>

#include "app/backup.h"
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
template <typename Body> bool run_job(Body body, const char* notice)
{
    job_guard_begin(notice);
    std::thread worker;
    try {
        worker = std::thread(body);
    } catch (const std::system_error&) {
        job_guard_end();
        return false;
    }
    worker.join();
    job_guard_end();
    return true;
}

// The flash job; true when it ended with "flash progress success\n".
bool run_flash_job()
{
    JobEnd end = JOB_IMAGE_REFUSED;
    return run_job([&end] { end = flash_job(); }, FLASH_JOB_NOTICE) && end == JOB_VERSION_RUNS;
}

// "FILE read": the flash into the back-up that app_main began, once the job
// has read every page; its exit code. The closing line tells whether FILE
// holds the flash; the lines before it how the controller's restart went.
int run_backup()
{
    FlashCopy copy;
    const bool ran = run_job([&copy] { copy = flash_read_job(); }, READ_JOB_NOTICE);
    const bool saved = ran && copy.whole && backup_commit(copy.bytes);
    if (!saved) backup_discard();
    if (ran) out_text(saved ? "flash read success\n" : "flash read fail\n");
    return saved ? APP_EXIT_OK : APP_EXIT_FLASH_FAILED;
}

// True, after the line that says where and how much, when flash and image
// differ in any byte.
bool flash_differs(const uint8_t* flash, const uint8_t* image)
{
    unsigned differing = 0;
    size_t first = IMAGE_SIZE;
    for (size_t address = 0; address < IMAGE_SIZE; ++address) {
        if (flash[address] == image[address]) continue;
        if (differing++ == 0) first = address;
    }
    if (differing == 0) return false;
    out_printf("first difference at 0x%04X, %u bytes differ\n", static_cast<unsigned>(first), differing);
    return true;
}

// "FILE verify": the flash against the image, once the job has read every
// page; its exit code. A refused image has said so and ends without a
// closing line.
int run_verify()
{
    FlashCopy copy;
    if (!run_job([&copy] { copy = flash_verify_job(); }, READ_JOB_NOTICE)) return APP_EXIT_FLASH_FAILED;
    if (copy.end == JOB_IMAGE_REFUSED) return APP_EXIT_FLASH_FAILED;
    if (!copy.whole) {
        out_text("flash verify fail\n");
        return APP_EXIT_FLASH_FAILED;
    }
    if (flash_differs(copy.bytes, image_buffer())) {
        out_text("flash verify differs\n");
        return APP_EXIT_DIFFERS;
    }
    out_text("flash verify equal\n");
    return APP_EXIT_OK;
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
        (void)chip_read_version(false, 0);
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
        (void)chip_read_version(false, 0);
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
            code = run_backup();
        } else if (strcmp(argv[2], "verify") == 0) {
            code = run_verify();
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
    if (is_read_mode(argc, argv) && !backup_open(argv[1])) return APP_EXIT_FLASH_FAILED;
    if (!start_up()) {
        backup_discard();
        return APP_EXIT_CHIP_ID;
    }
    return dispatch(argc, argv);
}

bool app_runs_flash_job(int argc, char** argv)
{
    return argc == 2 || (argc == 3 && strcmp(argv[2], "fls") == 0);
}
