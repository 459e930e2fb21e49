// The Windows console backend on a real console screen buffer (run under a
// pseudo-terminal, which gives the program a console): what the clears and
// cursor moves leave on the screen, read back cell by cell.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "port/console.h"
#include "port/console_windows.h"

namespace {

class WindowsConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        out = GetStdHandle(STD_OUTPUT_HANDLE);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        ASSERT_TRUE(GetConsoleScreenBufferInfo(out, &info)) << "standard output is no console: " << GetLastError();
        width = info.dwSize.X;
        height = info.dwSize.Y;
        ASSERT_GT(height, 16);
        windows_console_install();
    }
    void TearDown() override
    {
        console_set_output(nullptr);
        console_set_cursor_backend(nullptr);
    }

    std::string row_text(int row, int column = 0, int length = -1)
    {
        std::string text(static_cast<size_t>(length < 0 ? width - column : length), '\0');
        DWORD read = 0;
        COORD at = {static_cast<SHORT>(column), static_cast<SHORT>(row)};
        ReadConsoleOutputCharacterA(out, text.data(), static_cast<DWORD>(text.size()), at, &read);
        text.resize(read);
        return text;
    }
    bool screen_blank()
    {
        for (int row = 0; row < height; ++row)
            if (row_text(row).find_first_not_of(' ') != std::string::npos) return false;
        return true;
    }
    COORD cursor()
    {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(out, &info);
        return info.dwCursorPosition;
    }
    void fill_screen()
    {
        for (int row = 0; row < 8; ++row) out_text("some text left on the screen\n");
    }

    HANDLE out = nullptr;
    int width = 0, height = 0;
};

TEST_F(WindowsConsoleTest, ClearBlanksEveryCellAndHomesTheCursor)
{
    fill_screen();
    console_clear();
    EXPECT_TRUE(screen_blank());
    EXPECT_EQ(cursor().X, 0);
    EXPECT_EQ(cursor().Y, 0);
}

// The start-up's first clear: the same screen as "cls", through the console
// calls (no command interpreter is started for it).
TEST_F(WindowsConsoleTest, ShellClearBlanksTheScreenAndHomesTheCursor)
{
    fill_screen();
    console_shell_clear();
    EXPECT_TRUE(screen_blank());
    EXPECT_EQ(cursor().X, 0);
    EXPECT_EQ(cursor().Y, 0);
}

TEST_F(WindowsConsoleTest, BannerAndProgressLandWhereTheCursorWasPut)
{
    console_clear();
    fill_screen();
    // The start-up lines are overwritten by the address line and the banner.
    console_set_cursor(0, 0);
    out_printf("Address 0x%02X : 0x%02X\n", 0x2E, 0x5937);
    out_printf("Flash 5937 Utility Version :  %s\n", "6.13.3.0");
    EXPECT_EQ(row_text(0, 0, 21), "Address 0x2E : 0x5937");
    EXPECT_EQ(row_text(1, 0, 38), "Flash 5937 Utility Version :  6.13.3.0");

    // Page 5 of a job: column 5 / 4 = 1 of the progress row, the next
    // message at column 0 of the row below; page 8 one column further.
    for (int page : {5, 8}) {
        console_set_cursor(page / 4, 12);
        out_text(">LOD0\n");
        out_text(" WRT0\n");
    }
    EXPECT_EQ(row_text(12, 0, 8), " >>LOD0 ");
    EXPECT_EQ(row_text(13, 0, 6), " WRT0 ");
}

} // namespace
