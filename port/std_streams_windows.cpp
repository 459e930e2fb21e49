#include "port/std_streams.h"

#include <windows.h>

namespace {

// A handle the process was started without: none at all, or a value that
// names no open object here (a parent's handle that was not inherited).
// Such a value may later be given to a file the program opens, and whatever
// is written to the standard handle would then go into that file.
bool is_missing(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
    SetLastError(NO_ERROR);
    return GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
}

} // namespace

bool std_streams_complete()
{
    const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD stream : streams) {
        if (!is_missing(GetStdHandle(stream))) continue;
        const DWORD access = stream == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
        const HANDLE null_device = CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, 0, nullptr);
        if (null_device == INVALID_HANDLE_VALUE) return false;
        SetStdHandle(stream, null_device);
    }
    return true;
}
