// The Windows program interrupted outside a job, on a real console (the test
// runs on a pseudo-terminal under Wine). The test build is started on this
// console and gets Ctrl-C during one of its pauses, after it has opened the
// driver. It ends there, as the system's handler ends a program (exit code
// CONTROL_C_EXIT, no notice), and takes the driver with it: no service, no
// service key, no driver file is left.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "port/driver_windows.h"
#include "tests/win/wine_machine.h"

namespace {

// How long the run may take to reach the pause, and to end after Ctrl-C (a
// whole uninterrupted run ends in under 5 s).
constexpr DWORD REACH_LIMIT_MS = 20000;
constexpr DWORD END_LIMIT_MS = 15000;
constexpr DWORD POLL_MS = 50;
// After the output that precedes a pause, well inside it: the step between
// them takes a few milliseconds, the pauses 2,000 and 1,000.
constexpr DWORD INSIDE_PAUSE_MS = 300;

// This test shares the console and stays running.
BOOL WINAPI keep_running(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

std::string temp_path(const char* name)
{
    char directory[MAX_PATH];
    GetTempPathA(sizeof directory, directory);
    return std::string(directory) + name;
}

std::string file_text(const std::string& path)
{
    const std::vector<uint8_t> bytes = file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

struct ChildRun {
    bool started = false;
    bool reached_pause = false;
    bool ended = false;
    DWORD exit_code = 0;
    std::string out;
    std::string err;
};

// Starts the test build on this console with its standard output and error
// in files, sends Ctrl-C once its output is until, and waits for its end.
ChildRun interrupt_when(const std::string& until)
{
    ChildRun run;
    const std::string out_file = temp_path("f5937_interrupted.out");
    const std::string err_file = temp_path("f5937_interrupted.err");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(err_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    char command[] = "flash5937.exe";
    run.started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                  CreateProcessA(FLASH5937_TEST_EXE, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &process);
    if (run.started) {
        for (DWORD waited = 0; waited < REACH_LIMIT_MS && !run.reached_pause; waited += POLL_MS) {
            if (WaitForSingleObject(process.hProcess, POLL_MS) == WAIT_OBJECT_0) break;
            run.reached_pause = file_text(out_file) == until;
        }
        if (run.reached_pause) {
            Sleep(INSIDE_PAUSE_MS);
            GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        }
        run.ended = WaitForSingleObject(process.hProcess, END_LIMIT_MS) == WAIT_OBJECT_0;
        if (!run.ended) TerminateProcess(process.hProcess, 1);
        GetExitCodeProcess(process.hProcess, &run.exit_code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(out);
    CloseHandle(err);
    run.out = file_text(out_file);
    run.err = file_text(err_file);
    DeleteFileA(out_file.c_str());
    DeleteFileA(err_file.c_str());
    return run;
}

// The status query, started while an earlier run's driver is loaded:
// interrupted in the start-up's 2 s pause with that driver open and running,
// and in its 1 s pause, when the service is gone but its file is still there.
TEST(InterruptedRun, CtrlCOutsideAJobEndsTheRunAtOnceAndRemovesItsDriver)
{
    ASSERT_TRUE(SetConsoleCtrlHandler(keep_running, TRUE));
    const std::vector<uint8_t> image = file_bytes(MEMPORT_IMAGE);
    ASSERT_FALSE(image.empty());
    // The output up to each pause.
    const char* const pauses[] = {"Registry KXRFlashIO ...",
                                  "Registry KXRFlashIO ...CloseDriver!\r\nDelete Registry!\r\n"};
    for (const char* until : pauses) {
        SCOPED_TRACE(until);
        ASSERT_TRUE(service_remove_if_present());
        registry_remove_tree(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY);
        ASSERT_TRUE(file_write(driver_target_path(), image));
        ASSERT_TRUE(service_register_absolute());
        ASSERT_TRUE(service_start());

        const ChildRun run = interrupt_when(until);

        ASSERT_TRUE(run.started);
        ASSERT_TRUE(run.reached_pause) << run.out << run.err;
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exit_code, static_cast<DWORD>(CONTROL_C_EXIT));
        // Ended inside the pause: nothing printed after it, no notice, no
        // removal failure.
        EXPECT_EQ(run.out, until);
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(service_exists());
        EXPECT_FALSE(registry_exists(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY));
        EXPECT_EQ(GetFileAttributesA(driver_target_path().c_str()), INVALID_FILE_ATTRIBUTES);
    }
    service_remove_if_present();
    registry_remove_tree(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY);
    file_delete_if_present(driver_target_path());
}

} // namespace
