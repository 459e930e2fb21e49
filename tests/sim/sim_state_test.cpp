// The simulated chip's state file: its layout, the files it refuses, and
// saves that fail without harming the file they were to replace.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "tests/sim/sim_host.h"
#include "tests/support/fixture.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr size_t HEADER = 16;
constexpr size_t FILE_SIZE = HEADER + sim::SIM_FLASH_SIZE + 4;

// CRC-32 bit by bit, as zlib's crc32 computes it: the file's checksum must
// be one that any tool can check.
uint32_t reference_crc32(const std::string& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t le32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// Puts a checksum that fits over the rest of the file, so that a case reaches
// the check behind the checksum.
std::string with_checksum(std::string bytes)
{
    const uint32_t crc = reference_crc32(bytes.substr(0, bytes.size() - 4));
    for (size_t i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
    return bytes;
}

// The same state in format 1, as the earlier simulator wrote it: the first 12
// bytes and the flash, no flash size, no checksum.
std::string format_1(const std::string& format_2)
{
    std::string bytes = format_2.substr(0, 12) + format_2.substr(HEADER, sim::SIM_FLASH_SIZE);
    bytes[8] = 1;
    return bytes;
}

class SimStateFile : public ChipTest {
protected:
    void write_file(const std::string& bytes) const { std::ofstream(path, std::ios::binary) << bytes; }
    std::string read_file() const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A file as the chip saves it, with the firmware "0a0b" in flash.
    std::string good_file()
    {
        std::memcpy(chip->flash().data() + 64, "KXR", 3);
        std::memcpy(chip->flash().data() + 76, "0a0b", 4);
        EXPECT_TRUE(chip->save_state(path.c_str(), false));
        return read_file();
    }

    TempDir temp{"sim_state"};
    const std::string path = (temp / "chip.state").string();
};

TEST_F(SimStateFile, FlashAndModesSurviveARoundTripInTheDocumentedLayout)
{
    chip->flash()[0xFFFF] = 0x12;
    host::enter_dbgr();
    host::follow_on();
    const std::string bytes = good_file();
    ASSERT_EQ(bytes.size(), FILE_SIZE);
    EXPECT_EQ(bytes.substr(0, 8), "F5937SIM");
    EXPECT_EQ(bytes[8], 2) << "format";
    EXPECT_EQ(bytes[9], 3) << "DBGR and follow mode";
    EXPECT_EQ(le32(bytes, 12), sim::SIM_FLASH_SIZE);
    EXPECT_EQ(bytes.substr(HEADER, sim::SIM_FLASH_SIZE),
              std::string(chip->flash().begin(), chip->flash().end()));
    EXPECT_EQ(le32(bytes, FILE_SIZE - 4), reference_crc32(bytes.substr(0, FILE_SIZE - 4)));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    sim::SimChip next;
    std::string problem;
    ASSERT_EQ(next.load_state(path.c_str(), problem), sim::StateLoad::Loaded) << problem;
    EXPECT_EQ(next.flash(), chip->flash());
    EXPECT_TRUE(next.in_dbgr());
    EXPECT_TRUE(next.in_follow());
    EXPECT_TRUE(next.runs_firmware());
    EXPECT_EQ(next.running_version(), 0x0A0B);
}

TEST_F(SimStateFile, AFormat1FileOfTheEarlierSimulatorIsRead)
{
    host::enter_dbgr();
    write_file(format_1(good_file()));
    sim::SimChip next;
    std::string problem;
    ASSERT_EQ(next.load_state(path.c_str(), problem), sim::StateLoad::Loaded) << problem;
    EXPECT_EQ(next.flash(), chip->flash());
    EXPECT_TRUE(next.in_dbgr());
    EXPECT_EQ(next.running_version(), 0x0A0B);
}

TEST_F(SimStateFile, AFileThatDoesNotCheckOutIsRefusedAndLeftAsItIs)
{
    const std::string good = good_file();
    auto changed = [&](size_t at, char value) {
        std::string bytes = good;
        bytes[at] = value;
        return bytes;
    };
    std::string garbage(FILE_SIZE, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + (i >> 7));
    struct Case {
        const char* what;
        std::string bytes;
        const char* problem;
    };
    const Case cases[] = {
        {"empty", "", "truncated: 0 bytes, shorter than the 16-byte header"},
        {"cut in the header", good.substr(0, 10), "truncated: 10 bytes, shorter than the 16-byte header"},
        {"cut in the flash", good.substr(0, 30000), "truncated: 30000 bytes, a state file of format 2 has 65556"},
        {"one byte short", good.substr(0, FILE_SIZE - 1),
         "truncated: 65555 bytes, a state file of format 2 has 65556"},
        {"one byte too long", good + "x", "too long: 65557 bytes, a state file of format 2 has 65556"},
        {"garbage", garbage, "not a flash5937-sim state file"},
        {"unknown format", changed(8, 3), "format 3, but this program reads formats 1 and 2"},
        {"format 1 one byte too long", format_1(good) + "x",
         "too long: 65549 bytes, a state file of format 1 has 65548"},
        {"another flash size", changed(13, 0x01), "it holds a flash of 65792 bytes, the chip's has 65536"},
        {"a flash byte changed", changed(HEADER + 1000, 0x00), "checksum mismatch: the file says 0x"},
        {"the checksum changed", changed(FILE_SIZE - 1, static_cast<char>(good[FILE_SIZE - 1] ^ 0x40)),
         "checksum mismatch"},
        {"unknown mode flag", with_checksum(changed(9, 0x04)), "unknown mode flags 0x04"},
    };
    for (const Case& c : cases) {
        write_file(c.bytes);
        sim::SimChip target;
        target.flash()[5] = 0x00;
        std::string problem;
        EXPECT_EQ(target.load_state(path.c_str(), problem), sim::StateLoad::Refused) << c.what;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
        EXPECT_EQ(target.flash()[5], 0x00) << c.what << ": the chip is unchanged";
        EXPECT_FALSE(target.runs_firmware()) << c.what;
        EXPECT_EQ(read_file(), c.bytes) << c.what << ": the file is unchanged";
    }

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    sim::SimChip target;
    std::string problem;
    EXPECT_EQ(target.load_state(path.c_str(), problem), sim::StateLoad::Refused);
    EXPECT_EQ(problem, "it is not a regular file");
    EXPECT_EQ(target.load_state((path + "-missing").c_str(), problem), sim::StateLoad::Missing);
    EXPECT_EQ(target.flash()[5], 0xFF) << "a missing file leaves the chip blank";
}

// Every way a save can fail leaves the file it was to replace whole, and no
// temporary file behind.
TEST_F(SimStateFile, ASaveThatFailsLeavesTheOldFileWhole)
{
    const std::string old = good_file();
    chip->flash().fill(0x00);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> restore;
        int error;
        std::string target;
    };
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const Case cases[] = {
        {"file size limit (a disk that fills up)",
         [&] {
             std::signal(SIGXFSZ, SIG_IGN);
             rlimit small = limit;
             small.rlim_cur = 4096;
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         [&] { ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0); }, EFBIG, path},
        {"read-only state file", [&] { std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                                                       std::filesystem::perms::group_read); },
         [&] { std::filesystem::permissions(path, std::filesystem::perms::owner_all); }, EACCES, path},
        {"folder that is not there", [] {}, [] {}, ENOENT, (temp / "missing" / "chip.state").string()},
    };
    for (const Case& c : cases) {
        c.arrange();
        errno = 0;
        const bool saved = chip->save_state(c.target.c_str(), true);
        const int error = errno;
        c.restore();
        EXPECT_FALSE(saved) << c.what;
        EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
        EXPECT_EQ(read_file(), old) << c.what;
        EXPECT_FALSE(std::filesystem::exists(c.target + ".tmp")) << c.what;
    }

    // A folder where the file should be is not replaced.
    const std::string folder = (temp / "folder.state").string();
    std::filesystem::create_directory(folder);
    EXPECT_FALSE(chip->save_state(folder.c_str(), false));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));
}

} // namespace
