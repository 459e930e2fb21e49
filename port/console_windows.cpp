// The console on Windows: the screen clears (the start-up's too) and cursor
// moves through the console calls of the standard output, and the
// argument-form lines to an attached debugger. No command interpreter is
// started for a clear: the program runs elevated, and the interpreter is
// found through the user's environment (COMSPEC), which anyone can point
// elsewhere.
#include <windows.h>

#include <cstdio>

#include "port/console.h"
#include "port/console_windows.h"

namespace {

class WindowsConsole final : public ConsoleOutput, public ConsoleCursor {
public:
    // Each message leaves the buffer whole, so that it is on the screen before
    // the next pause and the next cursor move lands after it.
    void write(ConsoleStream stream, const char* text, size_t length) override
    {
        FILE* f = stream == ConsoleStream::Err ? stderr : stdout;
        fwrite(text, 1, length, f);
        fflush(f);
    }

    void debug_line(const char* text) override { OutputDebugStringA(text); }

    // Blanks every cell of the screen buffer, gives each the current text
    // attributes and puts the cursor home: the screen that "cls" leaves.
    // Nothing is checked: on a standard output that is no console the calls
    // fail, the cell count stays 0 and nothing is written there.
    void clear() override
    {
        fflush(stdout);
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        COORD home = {0, 0};
        DWORD written = 0;

        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(out, &info);
        DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
        FillConsoleOutputCharacterA(out, ' ', cells, home, &written);

        info = CONSOLE_SCREEN_BUFFER_INFO{};
        GetConsoleScreenBufferInfo(out, &info);
        FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &written);

        SetConsoleCursorPosition(out, home);
    }

    void set_cursor(int column, int row) override
    {
        fflush(stdout);
        COORD position = {static_cast<SHORT>(column), static_cast<SHORT>(row)};
        SetConsoleCursorPosition(GetStdHandle(STD_OUTPUT_HANDLE), position);
    }
};

WindowsConsole windows_console;

} // namespace

void windows_console_install()
{
    console_set_output(&windows_console);
    console_set_cursor_backend(&windows_console);
}
