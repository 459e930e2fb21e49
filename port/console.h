// The console seams: one place through which every message is printed, and
// one for clearing the screen and moving the cursor. The platform backends
// (ANSI on a Linux terminal, the console calls on Windows) and the test
// capture implement them.
#pragma once
#include <cstddef>
#include <cstdint>

enum class ConsoleStream : uint8_t { Out, Err };

class ConsoleOutput {
public:
    virtual ~ConsoleOutput() = default;
    virtual void write(ConsoleStream stream, const char* text, size_t length) = 0;
    // A line for an attached debugger (OutputDebugStringA on Windows); no
    // console counterpart elsewhere.
    virtual void debug_line(const char* text) { (void)text; }
};

class ConsoleCursor {
public:
    virtual ~ConsoleCursor() = default;
    // Blanks the whole screen and puts the cursor at column 0, row 0.
    virtual void clear() = 0;
    virtual void set_cursor(int column, int row) = 0;
    // The first screen clear of the start-up; the same as clear() unless a
    // backend needs it otherwise.
    virtual void shell_clear() { clear(); }
};

// nullptr restores the default: plain stdout/stderr, no cursor control.
void console_set_output(ConsoleOutput* output);
void console_set_cursor_backend(ConsoleCursor* cursor);

// The messages use the C99 printf formats on every platform (on Windows
// through the runtime's C99 printf family).
#if defined(__MINGW32__)
#define F5937_PRINTF_FORMAT __attribute__((format(gnu_printf, 1, 2)))
#else
#define F5937_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#endif

// printf-style message to the standard output.
void out_printf(const char* format, ...) F5937_PRINTF_FORMAT;
// printf-style message to the standard error.
void err_printf(const char* format, ...) F5937_PRINTF_FORMAT;
// Unformatted text to the standard output.
void out_text(const char* text);
// Line for an attached debugger.
void debug_output(const char* text);

void console_shell_clear();
void console_clear();
void console_set_cursor(int column, int row);
