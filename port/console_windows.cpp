// The console on Windows: the screen clears and cursor moves through the
// console calls of the standard output, the start-up clear through the
// command interpreter, and the argument-form lines to an attached debugger.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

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

    void shell_clear() override
    {
        fflush(stdout);
        // The outcome of the command does not matter.
        int status = system("CLS");
        (void)status;
    }

    // Blanks every cell of the screen buffer, gives each the current text
    // attributes and puts the cursor home. Nothing is checked: on a standard
    // output that is no console the calls fail and the cell count stays 0.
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
