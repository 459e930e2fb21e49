// The run lock on Windows: a named mutex in the Global namespace, shared by
// every session of the machine, which the system releases when the process
// ends however it ends. Only a process with the right to create global
// objects (administrators have it) can make it, so an ordinary program cannot
// take it first. Beside it the holder keeps a small named memory block with
// its process ID and program name, for the message of a run that finds the
// lock taken.
#include "port/run_lock.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "port/console.h"
#include "port/windows_calls.h"

namespace {

constexpr char HOLDER_SUFFIX[] = ".holder";
constexpr DWORD HOLDER_TEXT_SIZE = 64;
constexpr size_t OBJECT_NAME_SIZE = 260;
constexpr size_t REASON_SIZE = 256;

// The mutex and the holder block, open until the process ends.
HANDLE held_mutex = nullptr;
HANDLE holder_block = nullptr;

void holder_name(const char* name, char* text, size_t size) { snprintf(text, size, "%s%s", name, HOLDER_SUFFIX); }

// Writes "PID NAME" into the holder block. The lock holds whether or not
// this succeeds.
void record_holder(const char* name, const char* program)
{
    char block_name[OBJECT_NAME_SIZE];
    holder_name(name, block_name, sizeof block_name);
    holder_block = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, HOLDER_TEXT_SIZE, block_name);
    if (holder_block == nullptr) return;
    void* view = MapViewOfFile(holder_block, FILE_MAP_WRITE, 0, 0, HOLDER_TEXT_SIZE);
    if (view == nullptr) return;
    snprintf(static_cast<char*>(view), HOLDER_TEXT_SIZE, "%lu %.31s", GetCurrentProcessId(), program);
    UnmapViewOfFile(view);
}

// "process PID (NAME)" from the holder block, "another process" when there is
// none yet. Only characters that cannot disturb a console are shown.
void describe_holder(const char* name, char* text, size_t size)
{
    snprintf(text, size, "another process");
    char block_name[OBJECT_NAME_SIZE];
    holder_name(name, block_name, sizeof block_name);
    HANDLE block = OpenFileMappingA(FILE_MAP_READ, FALSE, block_name);
    if (block == nullptr) return;
    const void* view = MapViewOfFile(block, FILE_MAP_READ, 0, 0, HOLDER_TEXT_SIZE);
    if (view != nullptr) {
        char written[HOLDER_TEXT_SIZE + 1] = "";
        memcpy(written, view, HOLDER_TEXT_SIZE);
        UnmapViewOfFile(view);
        unsigned long pid = 0;
        char program[32] = "";
        if (sscanf(written, "%lu %31[A-Za-z0-9._+-]", &pid, program) == 2 && pid != 0) {
            snprintf(text, size, "process %lu (%s)", pid, program);
        }
    }
    CloseHandle(block);
}

} // namespace

bool run_lock_take(const char* name, const char* program)
{
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    const DWORD error = GetLastError();
    if (mutex == nullptr) {
        char reason[REASON_SIZE];
        windows_error_text(error, reason, sizeof reason);
        err_printf("%s: cannot take the chip lock %s: %s; nothing was done\n", program, name, reason);
        return false;
    }
    // An existing mutex is not given to its creator's caller: it is taken
    // here when no run owns it (a run that was killed left it abandoned).
    if (error == ERROR_ALREADY_EXISTS) {
        const DWORD waited = WaitForSingleObject(mutex, 0);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
            char holder[HOLDER_TEXT_SIZE + 32];
            describe_holder(name, holder, sizeof holder);
            err_printf("%s: the chip lock %s is in use by %s; nothing was done\n", program, name, holder);
            CloseHandle(mutex);
            return false;
        }
    }
    held_mutex = mutex;
    record_holder(name, program);
    return true;
}
