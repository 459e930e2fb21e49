// The back-up and the comparison: "FILE read" saves the whole flash in a new
// file, "FILE verify" compares it with an image, and both leave the chip
// running its firmware again, as a flash job does.
#include <filesystem>
#include <fstream>
#include <regex>

#include "chip/mailbox.h"
#include "tests/app/app_fixture.h"

namespace {

class ReadVerifyTest : public AppTest {
protected:
    // A chip whose flash holds held and that runs it.
    void chip_holding(const std::vector<uint8_t>& held, sim::FaultPlan plan = {})
    {
        use_chip(plan);
        std::copy(held.begin(), held.end(), chip->flash().begin());
        chip->power_on();
    }

    std::vector<uint8_t> contents(const std::string& path) const
    {
        std::ifstream file(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
    }

    // The files in the test's folder, by name.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    size_t mailbox_accesses() const { return wire->touches(MBX_PORT_COMMAND) + wire->touches(MBX_PORT_DATA); }

    const std::vector<uint8_t> image = make_image("1a0c", 21);
};

TEST_F(ReadVerifyTest, ReadSavesTheWholeFlashAndTheChipRunsItsFirmwareAgain)
{
    chip_holding(image);
    const std::string backup = (dir / "backup.bin").string();

    EXPECT_EQ(run({backup, "read"}), APP_EXIT_OK);
    EXPECT_TRUE(after_banner().ends_with("version 1a c 1a0c\nflash read success\n")) << after_banner();
    EXPECT_EQ(contents(backup), image);
    EXPECT_EQ(files(), std::vector<std::string>{"backup.bin"});
    // Nothing was written, and the chip left DBGR and follow mode running the same firmware.
    EXPECT_EQ(chip->counters().chunks_programmed, 0u);
    EXPECT_EQ(chip->counters().chip_erases + chip->counters().sector_erases, 0u);
    EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_BEGIN] + chip->counters().commands[MBX_CMD_FLASH_END], 0u);
    EXPECT_FALSE(chip->in_dbgr());
    EXPECT_FALSE(chip->in_follow());
    EXPECT_EQ(chip->running_version(), 0x1A0C);
    expect_no_violations();
    // One mark per sector on row 12, as the flash job leaves them.
    EXPECT_EQ(count_of(console.transcript(), ">RD\n"), 64u);
    EXPECT_NE(console.transcript().find("<cursor 63,12>>RD\n"), std::string::npos);
}

TEST_F(ReadVerifyTest, ReadNeverReplacesAFileAndTouchesNoPortWhenOneIsThere)
{
    chip_holding(image);
    const std::string backup = write_file("backup.bin", {1, 2, 3});

    EXPECT_EQ(run({backup, "read"}), APP_EXIT_FLASH_FAILED);
    EXPECT_TRUE(wire->accesses().empty());
    const std::string message = "Not overwriting " + backup + ": the file exists; a back-up goes to a new file\n";
    EXPECT_EQ(console.out(), message);
    EXPECT_EQ(console.err(), message);
    EXPECT_EQ(contents(backup), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(files(), std::vector<std::string>{"backup.bin"});
}

TEST_F(ReadVerifyTest, ChipThatStopsAnsweringMidReadLeavesNoFile)
{
    sim::FaultPlan plan;
    plan.nack_all_after = 2000; // well into the pages
    chip_holding(image, plan);
    port_set_backend(chip.get());

    EXPECT_EQ(run({(dir / "backup.bin").string(), "read"}), APP_EXIT_FLASH_FAILED);
    EXPECT_TRUE(std::regex_search(console.out(), std::regex("give up: the chip stopped answering: no ACK in 64 "
                                                            "exchanges in a row \\(in READ_PAGE\\)\nflash read fail\n$")))
        << after_banner().substr(after_banner().size() - 200);
    EXPECT_TRUE(files().empty());
}

TEST_F(ReadVerifyTest, VerifyReportsTheFirstDifferenceAndTheCount)
{
    struct Case {
        std::vector<size_t> changed; // image bytes that differ from the flash
        const char* ending;
        int code;
    };
    const Case cases[] = {
        {{}, "flash verify equal\n", APP_EXIT_OK},
        {{70}, "first difference at 0x0046, 1 bytes differ\nflash verify differs\n", APP_EXIT_DIFFERS},
        {{0x0605}, "first difference at 0x0605, 1 bytes differ\nflash verify differs\n", APP_EXIT_DIFFERS},
        {{0xFFFF}, "first difference at 0xFFFF, 1 bytes differ\nflash verify differs\n", APP_EXIT_DIFFERS},
        {{0xFFFF, 0x0605, 70}, "first difference at 0x0046, 3 bytes differ\nflash verify differs\n", APP_EXIT_DIFFERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        chip_holding(image);
        std::vector<uint8_t> other = image;
        for (size_t address : c.changed) other[address] ^= 0x01;
        const std::string path = write_file("image.bin", other);

        EXPECT_EQ(run({path, "verify"}), c.code);
        EXPECT_TRUE(after_banner().ends_with(std::string("version 1a c 1a0c\n") + c.ending)) << after_banner();
        EXPECT_TRUE(flash_equals(image));
        EXPECT_FALSE(chip->in_dbgr());
        EXPECT_EQ(chip->counters().chunks_programmed, 0u);
        expect_no_violations();
    }
}

TEST_F(ReadVerifyTest, VerifyOfARefusedImageNeverReachesTheChip)
{
    chip_holding(image);
    std::vector<uint8_t> unsigned_image = image;
    unsigned_image[64] = 'k';

    EXPECT_EQ(run({write_file("image.bin", unsigned_image), "verify"}), APP_EXIT_FLASH_FAILED);
    EXPECT_EQ(after_banner(), "Bin file error\n");
    EXPECT_EQ(mailbox_accesses(), 0u);
}

// A flash without a signature has no firmware to wait for: the chip leaves
// DBGR and the job says so before its closing line.
TEST_F(ReadVerifyTest, FlashWithoutASignatureIsReadAndSaidSo)
{
    use_chip({}); // blank: 0xFF throughout
    const std::string backup = (dir / "blank.bin").string();

    EXPECT_EQ(run({backup, "read"}), APP_EXIT_OK);
    EXPECT_TRUE(after_banner().ends_with("The flash holds no signature: no firmware version to check\n"
                                         "flash read success\n"))
        << after_banner();
    EXPECT_EQ(contents(backup), std::vector<uint8_t>(IMAGE_SIZE, 0xFF));
    EXPECT_FALSE(chip->in_dbgr());
    EXPECT_EQ(chip->counters().version_queries, 0u);
}

// What the back-up is for: save what works, flash something else, and flash
// the saved file back.
TEST_F(ReadVerifyTest, ReadThenFlashAnotherThenFlashTheBackupRestoresTheFirstImage)
{
    chip_holding(image);
    port_set_backend(chip.get());
    const std::string backup = (dir / "backup.bin").string();
    ASSERT_EQ(run({backup, "read"}), APP_EXIT_OK);

    const std::vector<uint8_t> other = make_image("2b0d", 99);
    ASSERT_EQ(run({write_file("other.bin", other)}), APP_EXIT_OK);
    ASSERT_TRUE(flash_equals(other));
    ASSERT_EQ(chip->running_version(), 0x2B0D);

    ASSERT_EQ(run({backup}), APP_EXIT_OK);
    EXPECT_TRUE(flash_equals(image));
    EXPECT_EQ(chip->running_version(), 0x1A0C);
    EXPECT_EQ(run({backup, "verify"}), APP_EXIT_OK);
}

} // namespace
