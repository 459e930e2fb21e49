// The program on a terminal: run under a pseudo-terminal, its ANSI output is
// played on a small screen model and the rows are read back. With the
// standard output redirected, the output holds the messages alone.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "port/console_linux.h"
#include "tests/app/app_fixture.h"

namespace {

// Enough of a terminal for the tool: printable text, CR, LF, the cursor
// position and the screen clear.
class Screen {
public:
    static constexpr int ROWS = 60;
    static constexpr int COLUMNS = 200;

    void feed(const std::string& bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                size_t end = i + 2;
                while (end < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[end]))) ++end;
                control(bytes.substr(i + 2, end - i - 2), end < bytes.size() ? bytes[end] : '\0');
                i = end;
            } else if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                line_feed();
            } else {
                if (column_ >= COLUMNS) {
                    column_ = 0;
                    line_feed();
                }
                cells_[row_][column_++] = c;
            }
        }
    }

    std::string row(int r) const
    {
        std::string text = cells_[r];
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }

private:
    void control(const std::string& parameters, char final)
    {
        if (final == 'H') {
            int r = 1, c = 1;
            std::sscanf(parameters.c_str(), "%d;%d", &r, &c);
            row_ = r - 1;
            column_ = c - 1;
        } else if (final == 'J' && parameters == "2") {
            for (std::string& line : cells_) line.assign(COLUMNS, ' ');
        }
    }
    void line_feed()
    {
        if (++row_ < ROWS) return;
        cells_.erase(cells_.begin());
        cells_.push_back(std::string(COLUMNS, ' '));
        row_ = ROWS - 1;
    }

    std::vector<std::string> cells_ = std::vector<std::string>(ROWS, std::string(COLUMNS, ' '));
    int row_ = 0;
    int column_ = 0;
};

struct ChildRun {
    std::string output;
    int exit_code = -1;
};

class ConsoleTest : public AppTest {
protected:
    // Runs body in a child whose standard output is a pseudo-terminal (or a
    // pipe) and whose console is the Linux one; everything it wrote.
    ChildRun run_child(bool terminal, const std::function<int()>& body)
    {
        fflush(stdout); // nothing of the parent's may come out of the child
        int reader = -1;
        int pipe_ends[2] = {-1, -1};
        pid_t pid;
        if (terminal) {
            pid = forkpty(&reader, nullptr, nullptr, nullptr);
        } else {
            EXPECT_EQ(pipe(pipe_ends), 0);
            pid = fork();
            if (pid == 0) {
                dup2(pipe_ends[1], STDOUT_FILENO);
                close(pipe_ends[0]);
                close(pipe_ends[1]);
            } else {
                close(pipe_ends[1]);
                reader = pipe_ends[0];
            }
        }
        EXPECT_GE(pid, 0);
        if (pid == 0) {
            console_set_output(nullptr);
            console_set_cursor_backend(nullptr);
            console_linux_install();
            const int code = body();
            fflush(stdout);
            _exit(code);
        }
        ChildRun result;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(reader, buffer, sizeof buffer);
            if (n <= 0) break; // EOF, or EIO once the terminal's last writer is gone
            result.output.append(buffer, static_cast<size_t>(n));
        }
        close(reader);
        int status = 0;
        waitpid(pid, &status, 0);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    Screen play(const ChildRun& child)
    {
        Screen screen;
        screen.feed(child.output);
        return screen;
    }
};

TEST_F(ConsoleTest, OnATerminalTheBannerHoldsRowsZeroAndOneAndRowTwelveOneArrowPerSector)
{
    const std::vector<uint8_t> image = make_image();
    const std::string path = write_file("image.bin", image);
    test_startup().cleanup = [] { out_text("Registry KXRFlashIO ...CloseDriver!\nDelete Registry!\n"); };

    const ChildRun child = run_child(true, [&] {
        for (int i = 0; i < 30; ++i) std::printf("earlier output that the start-up clears away %d\n", i);
        return run({path});
    });
    ASSERT_EQ(child.exit_code, APP_EXIT_OK) << child.output.substr(0, 500);

    const Screen screen = play(child);
    EXPECT_EQ(screen.row(0), "Address 0x2E : 0x5937");
    EXPECT_EQ(screen.row(1), "Flash 5937 Utility Version :  6.13.3.0");
    EXPECT_EQ(screen.row(12), std::string(64, '>') + "LOD0");
    EXPECT_EQ(screen.row(13), " WRT0");
    EXPECT_EQ(screen.row(14), " VRY2");
    for (int r = 0; r < Screen::ROWS; ++r) EXPECT_EQ(screen.row(r).find("earlier output"), std::string::npos) << r;
}

TEST_F(ConsoleTest, OnATerminalAJobThatStopsShowsTheSectorsItBegan)
{
    const std::vector<uint8_t> image = make_image();
    const std::string path = write_file("image.bin", image);
    sim::FaultPlan plan;
    plan.nack_all_after = 4000; // about a third of the way through the pages
    use_chip(plan);

    // The same job in process tells which columns the job reached.
    const sim::SimChip pristine = *chip;
    ASSERT_EQ(run({path}), APP_EXIT_FLASH_FAILED);
    int columns = 0;
    for (const CapturedConsole::Move& move : console.cursor_moves())
        if (move.row == 12) columns = std::max(columns, move.column + 1);
    ASSERT_GT(columns, 1);
    ASSERT_LT(columns, 64);

    *chip = pristine;
    const ChildRun child = run_child(true, [&] { return run({path}); });
    ASSERT_EQ(child.exit_code, APP_EXIT_FLASH_FAILED);
    const std::string row = play(child).row(12);
    EXPECT_EQ(row.substr(0, row.find_first_not_of('>')), std::string(static_cast<size_t>(columns), '>')) << row;
    EXPECT_EQ(row.substr(row.find_first_not_of('>')), "LOD0");
}

TEST_F(ConsoleTest, RedirectedOutputHoldsTheMessagesAlone)
{
    const ChildRun child = run_child(false, [&] { return run({"image.bin", "07"}); });
    EXPECT_EQ(child.exit_code, APP_EXIT_OK);
    EXPECT_EQ(child.output, std::string(BANNER) + "exit dbgr \n");
}

} // namespace
