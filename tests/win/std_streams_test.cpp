// The standard handles at start-up: a program started without a standard
// output or error, or with a handle value that names nothing in it (a
// parent's handle that was not inherited), gets the null device there, so a
// file it opens later is never written through a standard handle.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "port/std_streams.h"

namespace {

// The size of the file named name; -1 when it cannot be read.
LONGLONG size_of(const std::string& name)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data)) return -1;
    return static_cast<LONGLONG>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

TEST(StdStreams, MissingAndStaleStandardHandlesGetTheNullDevice)
{
    char folder[MAX_PATH];
    char name[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, folder), 0u);
    ASSERT_NE(GetTempFileNameA(folder, "f59", 0, name), 0u);
    const HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE saved_err = GetStdHandle(STD_ERROR_HANDLE);

    // A handle value closed again: it names nothing now, and the next handle
    // opened may well be given the same value.
    const HANDLE closed = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    CloseHandle(closed);
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, closed);

    const bool completed = std_streams_complete();
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    // The file the program opens next, and what the standard handles write.
    const HANDLE file = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD written_out = 0;
    DWORD written_err = 0;
    const BOOL out_written = WriteFile(out, "out\n", 4, &written_out, nullptr);
    const BOOL err_written = WriteFile(err, "err\n", 4, &written_err, nullptr);
    const DWORD out_type = GetFileType(out);
    const DWORD err_type = GetFileType(err);
    CloseHandle(file);
    SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
    SetStdHandle(STD_ERROR_HANDLE, saved_err);
    const LONGLONG file_size = size_of(name);
    DeleteFileA(name);

    EXPECT_TRUE(completed);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(out_written && written_out == 4);
    EXPECT_TRUE(err_written && written_err == 4);
    EXPECT_EQ(out_type, static_cast<DWORD>(FILE_TYPE_CHAR));
    EXPECT_EQ(err_type, static_cast<DWORD>(FILE_TYPE_CHAR));
    EXPECT_EQ(file_size, 0);
}

} // namespace
