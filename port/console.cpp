#include "port/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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

// Every message of the tool fits, but for one that names a very long file.
constexpr size_t MESSAGE_BUFFER_SIZE = 1024;

void emit(ConsoleStream stream, const char* format, va_list args)
{
    char buffer[MESSAGE_BUFFER_SIZE];
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(buffer, sizeof buffer, format, args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buffer) {
        current_output->write(stream, buffer, static_cast<size_t>(n));
    } else if (n >= 0) {
        // Only a message with a very long file name gets here: it is printed
        // whole from a buffer of its own size.
        char* long_buffer = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (long_buffer != nullptr) {
            vsnprintf(long_buffer, static_cast<size_t>(n) + 1, format, again);
            current_output->write(stream, long_buffer, static_cast<size_t>(n));
            free(long_buffer);
        }
    }
    va_end(again);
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
