// The back-up file of a flash read: it goes to a new file beside the name
// given, gets that name only at the end, never replaces a file, and leaves
// nothing behind when it does not come to an end. Built for Linux and for
// Windows (run under Wine), whose file systems name files differently.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/backup.h"
#include "flash/image.h"
#include "port/console.h"
#include "tests/support/quiet.h"

namespace {

namespace fs = std::filesystem;

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        console_set_output(&silent);
        // A folder of this test's own, whatever else runs beside it.
        std::random_device random;
        do {
            dir = fs::temp_directory_path() / ("f5937_backup_" + std::to_string(random()));
        } while (!fs::create_directory(dir));
        path = (dir / "backup.bin").string();
        for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i * 13 + 1);
    }

    void TearDown() override
    {
        backup_discard();
        fs::remove_all(dir);
        console_set_output(nullptr);
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<uint8_t> contents(const std::string& name) const
    {
        std::ifstream file(name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
    }

    void write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }

    SilentOutput silent;
    fs::path dir;
    std::string path;
    std::vector<uint8_t> flash = std::vector<uint8_t>(IMAGE_SIZE);
};

TEST_F(BackupTest, NewFileGetsItsNameOnlyWhenWhole)
{
    ASSERT_TRUE(backup_open(path.c_str()));
    // Until the end only the temporary file stands beside the name.
    ASSERT_EQ(files().size(), 1u);
    EXPECT_NE(files()[0], "backup.bin");
    EXPECT_EQ(files()[0].rfind("backup.bin.part-", 0), 0u) << files()[0];

    EXPECT_TRUE(backup_commit(flash.data()));
    EXPECT_EQ(files(), std::vector<std::string>{"backup.bin"});
    EXPECT_EQ(contents(path), flash);
}

TEST_F(BackupTest, AFileOfThatNameIsNeverReplaced)
{
    const std::vector<uint8_t> theirs = {1, 2, 3};
    // There from the start: refused before anything is made.
    write(path, theirs);
    EXPECT_FALSE(backup_open(path.c_str()));
    EXPECT_EQ(files(), std::vector<std::string>{"backup.bin"});

    // Made by someone else during the read: the back-up gives way.
    fs::remove(path);
    ASSERT_TRUE(backup_open(path.c_str()));
    write(path, theirs);
    EXPECT_FALSE(backup_commit(flash.data()));
    EXPECT_EQ(files(), std::vector<std::string>{"backup.bin"});
    EXPECT_EQ(contents(path), theirs);
}

TEST_F(BackupTest, AReadThatDoesNotEndLeavesNothing)
{
    ASSERT_TRUE(backup_open(path.c_str()));
    backup_discard();
    EXPECT_TRUE(files().empty());

    // A folder that is not there cannot take the file: refused at once.
    EXPECT_FALSE(backup_open((dir / "missing" / "backup.bin").string().c_str()));
    EXPECT_TRUE(files().empty());
}

} // namespace
