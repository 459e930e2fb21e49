// The job guard on Windows: a console control handler for Ctrl-C and
// Ctrl-Break.
#include "port/job_guard_system.h"

#include <windows.h>

#include <cstring>

namespace {

const char* notice_text = "";
volatile LONG noticed = 0;

// Windows runs this on a thread of its own for each console event.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE; // closing the console cannot be refused
    if (InterlockedExchange(&noticed, 1) == 0) {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), notice_text, static_cast<DWORD>(strlen(notice_text)), &written,
                  nullptr);
    }
    return TRUE;
}

} // namespace

void job_guard_hold(const char* notice)
{
    notice_text = notice;
    InterlockedExchange(&noticed, 0);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void job_guard_release() { SetConsoleCtrlHandler(on_console_event, FALSE); }
