#include "port/console_linux.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "port/console.h"

namespace {

// Writes through the same stdout stream as the messages and flushes, so a
// cursor move lands between the texts it stands between.
class AnsiCursor final : public ConsoleCursor {
public:
    void clear() override { emit("\x1b[H\x1b[2J"); }

    void set_cursor(int column, int row) override
    {
        char sequence[32];
        // The terminal counts rows and columns from 1.
        snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row + 1, column + 1);
        emit(sequence);
    }

private:
    static void emit(const char* sequence)
    {
        fputs(sequence, stdout);
        fflush(stdout);
    }
};

AnsiCursor ansi_cursor;

} // namespace

void console_linux_install()
{
    // Output that nobody reads any more (a pipe into a program that has
    // ended) is lost; it must not end the program, least of all in a job.
    signal(SIGPIPE, SIG_IGN);
    if (isatty(STDOUT_FILENO) == 1) console_set_cursor_backend(&ansi_cursor);
}
