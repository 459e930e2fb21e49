/*
 * Routes the program's Windows calls through a table: a fixed table of the system's own functions,
 * and a pointer to the table in use that windows_calls reads and windows_calls_set swaps, falling
 * back to the system table on nullptr.
 */
#include "port/windows_calls.h"

#include <cstdio>
#include <cstring>

namespace {

const WindowsCalls system_calls = {
    OpenSCManagerA, OpenServiceA,  CreateServiceA, StartServiceA, ControlService, DeleteService, CloseServiceHandle,
    RegOpenKeyExA,  RegEnumKeyExA, RegDeleteKeyA,  RegCloseKey,   DeviceIoControl, Sleep,
};

const WindowsCalls* current_calls = &system_calls;

} // namespace

const WindowsCalls& windows_calls_system() { return system_calls; }

const WindowsCalls& windows_calls() { return *current_calls; }

void windows_calls_set(const WindowsCalls* calls) { current_calls = calls != nullptr ? calls : &system_calls; }

void windows_error_text(DWORD error, char* text, size_t size)
{
    // The loop below strips trailing carriage returns, line feeds, spaces and periods, so "Access
    // is denied.\r\n" becomes "Access is denied".
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                  static_cast<DWORD>(size), nullptr);
    while (length > 0 && strchr("\r\n .", text[length - 1]) != nullptr) --length;
    // Also reached when the system text was nothing but those trailing characters.
    if (length == 0) {
        snprintf(text, size, "error %lu", static_cast<unsigned long>(error));
    } else {
        text[length] = '\0';
    }
}
