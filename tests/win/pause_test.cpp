// The pauses of the Windows program: every pause is one Sleep call of the
// specified length, in order. The program runs whole (app_main) with its own
// start-up driver steps: the memory-port driver (this program's resource 103)
// gives it a real device handle, and a simulated chip answers its two port
// requests in place of the driver. The call table's Sleep records each pause
// and returns at once; the table that the program uses by default holds the
// system's Sleep. The flash job also shows the run lock and the end of a run
// on this machine: a second program started in the middle of the job is
// refused and touches nothing, and after the job no driver is left.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/demo_image.h"
#include "flash/image.h"
#include "port/clock.h"
#include "port/driver_windows.h"
#include "port/port_windows.h"
#include "port/run_lock.h"
#include "port/windows_calls.h"
#include "sim/sim_chip.h"
#include "tests/support/captured_console.h"
#include "tests/win/wine_machine.h"

namespace {

std::vector<uint32_t> sleeps;
sim::SimChip* chip = nullptr;

// The request count at which the job starts the second program, once; 0: none.
uint64_t second_run_at = 0;
uint64_t requests_seen = 0;
void start_second_run();

VOID WINAPI recording_sleep(DWORD milliseconds) { sleeps.push_back(milliseconds); }

// The driver's two requests as the tool sends them, answered by the chip.
BOOL WINAPI chip_device_io_control(HANDLE device, DWORD code, LPVOID input, DWORD input_length, LPVOID output,
                                   DWORD output_length, LPDWORD returned, LPOVERLAPPED)
{
    const auto* in = static_cast<const uint8_t*>(input);
    auto* out = static_cast<uint8_t*>(output);
    if (device != port_device_handle() || input_length < 3 || output_length < 1) return FALSE;
    const auto port = static_cast<uint16_t>(in[0] << 8 | in[1]);
    if (++requests_seen == second_run_at) start_second_run();
    if (code == IOCTL_PORT_IN) {
        out[0] = chip->port_read(port);
        *returned = 1;
        return TRUE;
    }
    if (code == IOCTL_PORT_OUT) {
        chip->port_write(port, in[2]);
        *returned = 0;
        return TRUE;
    }
    return FALSE;
}

// What the second program did: its exit code, its standard error, and
// whether the job's driver service was still there after it.
struct SecondRun {
    DWORD exit_code = 0;
    std::string error;
    bool service_kept = false;
    bool ran = false;
};
SecondRun second_run;

// Runs the program (the test build) as a child process and waits for it.
void start_second_run()
{
    char directory[MAX_PATH];
    GetTempPathA(sizeof directory, directory);
    const std::string error_file = std::string(directory) + "f5937_second_run.err";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE error = CreateFileA(error_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = error;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    char command[] = "flash5937.exe";
    if (CreateProcessA(FLASH5937_TEST_EXE, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        WaitForSingleObject(process.hProcess, 30000);
        GetExitCodeProcess(process.hProcess, &second_run.exit_code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        second_run.ran = true;
    }
    CloseHandle(error);
    const std::vector<uint8_t> text = file_bytes(error_file);
    second_run.error.assign(text.begin(), text.end());
    DeleteFileA(error_file.c_str());
    second_run.service_kept = service_exists() && device_present();
}

// The test host's driver loader needs an absolute image path: the program's
// own installation registers the service with the test's path.
SC_HANDLE WINAPI absolute_create_service(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access,
                                         DWORD type, DWORD start_type, DWORD error_control, LPCSTR, LPCSTR group,
                                         LPDWORD tag, LPCSTR dependencies, LPCSTR account, LPCSTR password)
{
    const std::string path = driver_target_path();
    return CreateServiceA(manager, name, display_name, access, type, start_type, error_control, path.c_str(), group,
                          tag, dependencies, account, password);
}

// The function that a call through entry reaches: the linker's import thunk
// (jmp through the import address table) is followed to the imported function.
const void* called_function(const void* entry)
{
    const auto* code = static_cast<const uint8_t*>(entry);
    if (code[0] != 0xFF || code[1] != 0x25) return entry;
    int32_t displacement = 0;
    memcpy(&displacement, code + 2, sizeof displacement);
    const void* const* slot = reinterpret_cast<const void* const*>(code + 6 + displacement);
    return *slot;
}

class PauseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service_remove_if_present());
        registry_remove_tree(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY);
        port_set_device_handle(nullptr);
        port_set_backend(nullptr);
        clock_set(nullptr); // the program's own pause
        console_set_output(&console);
        console_set_cursor_backend(&console);

        chip = &simulated;
        sleeps.clear();
        calls = windows_calls_system();
        calls.sleep = recording_sleep;
        calls.device_io_control = chip_device_io_control;
        calls.create_service = absolute_create_service;
        windows_calls_set(&calls);
    }

    void TearDown() override
    {
        windows_test_restore();
        chip = nullptr;
        second_run_at = 0;
        DeleteFileA(image_file.c_str());
    }

    int run(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "flash5937.exe");
        std::vector<char*> argv;
        for (std::string& word : arguments) argv.push_back(word.data());
        argv.push_back(nullptr);
        return app_main(static_cast<int>(arguments.size()), argv.data());
    }

    // A demonstration image of version 1a0c in a file; its path.
    std::string write_image()
    {
        std::vector<uint8_t> image(IMAGE_SIZE);
        demo_image_fill(image.data(), "1a0c", 7);
        char directory[MAX_PATH];
        GetTempPathA(sizeof directory, directory);
        image_file = std::string(directory) + "f5937_pause_test.bin";
        FILE* file = fopen(image_file.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            EXPECT_EQ(fwrite(image.data(), 1, image.size(), file), image.size());
            fclose(file);
        }
        return image_file;
    }

    WindowsCalls calls{};
    sim::SimChip simulated;
    CapturedConsole console;
    std::string image_file;
};

TEST_F(PauseTest, TheProgramsTableSleepsThroughTheSystemsSleep)
{
    EXPECT_EQ(called_function(reinterpret_cast<const void*>(windows_calls_system().sleep)),
              reinterpret_cast<const void*>(&Sleep));
    sleep_ms(120);
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{120}));
}

TEST_F(PauseTest, StatusQuery)
{
    EXPECT_EQ(run({}), APP_EXIT_OK);
    EXPECT_NE(console.out().find("Address 0x2E : 0x5937\nFlash 5937 Utility Version :  6.13.3.0\n"),
              std::string::npos)
        << console.out();
    // The cleanup's pause after the key deletion; the query itself has none.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{1000}));
}

TEST_F(PauseTest, StatusQueryAfterALeftoverInstallation)
{
    ASSERT_TRUE(file_write(driver_target_path(), sys_resource(nullptr, DRIVER_RESOURCE_X64)));
    ASSERT_TRUE(service_register_absolute());
    ASSERT_TRUE(service_start());
    ASSERT_TRUE(create_leftover_service_key());
    EXPECT_EQ(run({}), APP_EXIT_OK);
    EXPECT_EQ(console.out().rfind("Registry KXRFlashIO ...CloseDriver!\nDelete Registry!\n", 0), 0u) << console.out();
    EXPECT_NE(console.out().find("Address 0x2E : 0x5937\n"), std::string::npos) << console.out();
    // 2,000 ms with the leftover's device open, 1,000 ms after the key deletion.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{2000, 1000}));
}

TEST_F(PauseTest, FlashJob)
{
    // This run holds the lock, as the program's entry takes it; well into
    // the job a second program is started.
    ASSERT_TRUE(run_lock_take(RUN_LOCK_NAME, "pause_test"));
    requests_seen = 0;
    second_run_at = 200000;
    EXPECT_EQ(run({write_image()}), APP_EXIT_OK);
    EXPECT_NE(console.out().find("flash progress success\n"), std::string::npos) << console.out();
    EXPECT_EQ(simulated.counters().violation_count, 0u);
    EXPECT_GT(requests_seen, second_run_at) << "the job ended before the second program was started";

    // The second program was refused at once and left the job's driver alone.
    ASSERT_TRUE(second_run.ran) << "the second program did not start";
    EXPECT_EQ(second_run.exit_code, 1u);
    const std::string refusal = "flash5937: the chip lock Global\\flash5937 is in use by process " +
                                std::to_string(GetCurrentProcessId()) + " (pause_test); nothing was done\r\n";
    EXPECT_EQ(second_run.error, refusal);
    EXPECT_TRUE(second_run.service_kept);

    // The end of the run leaves no driver on the machine.
    driver_close();
    EXPECT_FALSE(service_exists());
    EXPECT_FALSE(registry_exists(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY));
    EXPECT_EQ(GetFileAttributesA(driver_target_path().c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(console.err(), "");
    // The cleanup's 1,000 ms, then the job's own, the same as on Linux
    // (tests/app/flash_job_test.cpp), 6,000 ms before the version check last.
    const std::vector<uint32_t> expected = {1000, 120, 2, 500, 200, 500, 2000, 2, 500, 500, 500, 6000};
    EXPECT_EQ(sleeps, expected);
}

} // namespace
