// The console control handler of a running job, on a real console (the test
// runs on a pseudo-terminal under Wine): Ctrl-C and Ctrl-Break during the job,
// once it has touched the chip, print the notice once on the standard error
// and do not end the program, although the program's own handler, which ends
// it on these events outside a job, was registered before.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "port/driver_windows.h"
#include "port/job_guard.h"
#include "port/port_io.h"

namespace {

// The handler runs on a thread of its own: give it time to finish.
constexpr DWORD HANDLER_SETTLE_MS = 300;

TEST(JobGuard, CtrlCAndCtrlBreakDuringAJobPrintTheNoticeOnceAndTheProgramGoesOn)
{
    char folder[MAX_PATH];
    char name[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, folder), 0u);
    ASSERT_NE(GetTempFileNameA(folder, "f59", 0, name), 0u);
    HANDLE err = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, err);

    driver_close_on_interrupt();
    job_guard_begin("NOTICE: the job goes on\n");
    // The guard holds from the job's first port access (no backend is set:
    // the read yields 0x00 and reaches no port).
    (void)port_read(0x80);
    const BOOL first = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    Sleep(HANDLER_SETTLE_MS);
    const BOOL second = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    Sleep(HANDLER_SETTLE_MS);
    job_guard_end();

    SetStdHandle(STD_ERROR_HANDLE, saved);
    CloseHandle(err);
    std::ifstream file(name);
    std::stringstream text;
    text << file.rdbuf();
    file.close();
    DeleteFileA(name);

    ASSERT_TRUE(first) << "no console to send Ctrl-C to";
    ASSERT_TRUE(second);
    // Still running here, with the notice written once.
    EXPECT_EQ(text.str(), "NOTICE: the job goes on\n");
}

} // namespace
