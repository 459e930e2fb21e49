#include "port/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Default output: the C streams, flushed per message so that the text is on
// the screen before the next pause.
class StdioOutput final : public ConsoleOutput {
public:
    void write(ConsoleStream stream, const char* text, size_t length) override
    {
        FILE* f = stream == ConsoleStream::Err ? stderr : stdout;
        fwrite(text, 1, length, f);
        fflush(f);
    }
};

StdioOutput stdio_output;
ConsoleOutput* current_output = &stdio_output;
ConsoleCursor* current_cursor = nullptr;

// Longest message of the tool is well under this; a longer text is cut, not
// overrun.
constexpr size_t MESSAGE_BUFFER_SIZE = 1024;

void emit(ConsoleStream stream, const char* format, va_list args)
{
    char buffer[MESSAGE_BUFFER_SIZE];
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
    current_output->write(stream, buffer, length);
}

} // namespace

void console_set_output(ConsoleOutput* output) { current_output = output != nullptr ? output : &stdio_output; }

void console_set_cursor_backend(ConsoleCursor* cursor) { current_cursor = cursor; }

void out_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    emit(ConsoleStream::Out, format, args);
    va_end(args);
}

void err_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    emit(ConsoleStream::Err, format, args);
    va_end(args);
}

void out_text(const char* text) { current_output->write(ConsoleStream::Out, text, strlen(text)); }

void debug_output(const char* text) { current_output->debug_line(text); }

void console_shell_clear()
{
    if (current_cursor != nullptr) current_cursor->shell_clear();
}

void console_clear()
{
    if (current_cursor != nullptr) current_cursor->clear();
}

void console_set_cursor(int column, int row)
{
    if (current_cursor != nullptr) current_cursor->set_cursor(column, row);
}
