// The simulated chip's state file: its layout, the files it refuses, saves
// that fail without harming the file they were to replace, and the saves in
// place of a run, of which one cut short leaves the state before it.
#include <sys/resource.h>
#include <sys/stat.h>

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
// One copy of the state: save number, mode flags, flash, checksum.
constexpr size_t COPY = 12 + sim::SIM_FLASH_SIZE + 4;
constexpr size_t FILE_SIZE = HEADER + 2 * COPY;
constexpr size_t FORMAT_2_SIZE = HEADER + sim::SIM_FLASH_SIZE + 4;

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

uint64_t le(const std::string& bytes, size_t at, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}
uint32_t le32(const std::string& bytes, size_t at) { return static_cast<uint32_t>(le(bytes, at, 4)); }

void put_le32(std::string& bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Puts a checksum that fits over the copy at copy_at of a format-3 file, so
// that a case reaches the check behind the checksum.
std::string with_copy_checksum(std::string bytes, size_t copy_at)
{
    put_le32(bytes, copy_at + COPY - 4, reference_crc32(bytes.substr(0, HEADER) + bytes.substr(copy_at, COPY - 4)));
    return bytes;
}

// The state of a format-3 file's copy 0 in format 2, as the simulator wrote
// it before: the mode flags in the header, the flash, a checksum over both.
std::string format_2(const std::string& format_3)
{
    std::string bytes = format_3.substr(0, HEADER) + format_3.substr(HEADER + 12, sim::SIM_FLASH_SIZE) + "....";
    bytes[8] = 2;
    bytes[9] = format_3[HEADER + 8];
    put_le32(bytes, FORMAT_2_SIZE - 4, reference_crc32(bytes.substr(0, FORMAT_2_SIZE - 4)));
    return bytes;
}

// The same state in format 1, as the earlier simulator wrote it: the first 12
// bytes of format 2 and the flash, no flash size, no checksum.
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
    EXPECT_EQ(bytes.substr(8, 4), std::string("\x03\0\0\0", 4)) << "format 3";
    EXPECT_EQ(le32(bytes, 12), sim::SIM_FLASH_SIZE);
    EXPECT_EQ(le(bytes, HEADER, 8), 1u) << "copy 0: the first save";
    EXPECT_EQ(bytes.substr(HEADER + 8, 4), std::string("\x03\0\0\0", 4)) << "DBGR and follow mode";
    EXPECT_EQ(bytes.substr(HEADER + 12, sim::SIM_FLASH_SIZE),
              std::string(chip->flash().begin(), chip->flash().end()));
    EXPECT_EQ(le32(bytes, HEADER + COPY - 4),
              reference_crc32(bytes.substr(0, HEADER) + bytes.substr(HEADER, COPY - 4)));
    EXPECT_EQ(bytes.substr(HEADER + COPY), std::string(COPY, '\0')) << "copy 1 never written";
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

TEST_F(SimStateFile, FilesOfFormats1And2OfTheEarlierSimulatorsAreRead)
{
    host::enter_dbgr();
    const std::string earlier = format_2(good_file());
    for (const std::string& bytes : {earlier, format_1(earlier)}) {
        write_file(bytes);
        sim::SimChip next;
        std::string problem;
        ASSERT_EQ(next.load_state(path.c_str(), problem), sim::StateLoad::Loaded) << problem;
        EXPECT_EQ(next.flash(), chip->flash());
        EXPECT_TRUE(next.in_dbgr());
        EXPECT_FALSE(next.in_follow());
        EXPECT_EQ(next.running_version(), 0x0A0B);
    }
}

TEST_F(SimStateFile, AFileThatDoesNotCheckOutIsRefusedAndLeftAsItIs)
{
    const std::string good = good_file();
    auto changed_in = [](std::string bytes, size_t at, char value) {
        bytes[at] = value;
        return bytes;
    };
    auto changed = [&](size_t at, char value) { return changed_in(good, at, value); };
    std::string garbage(FILE_SIZE, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + (i >> 7));
    struct Case {
        const char* what;
        std::string bytes;
        const char* problem;
    };
    const std::string earlier = format_2(good);
    std::string both_unsaved = good;
    both_unsaved.replace(HEADER, 8, 8, '\0');
    const Case cases[] = {
        {"empty", "", "truncated: 0 bytes, shorter than the 16-byte header"},
        {"cut in the header", good.substr(0, 10), "truncated: 10 bytes, shorter than the 16-byte header"},
        {"cut in the first copy", good.substr(0, 30000), "truncated: 30000 bytes, a state file of format 3 has 131120"},
        {"one byte short", good.substr(0, FILE_SIZE - 1),
         "truncated: 131119 bytes, a state file of format 3 has 131120"},
        {"one byte too long", good + "x", "too long: 131121 bytes, a state file of format 3 has 131120"},
        {"garbage", garbage, "not a flash5937-sim state file"},
        {"unknown format", changed(8, 4), "format 4, but this program reads formats 1 to 3"},
        {"format 2 one byte short", earlier.substr(0, FORMAT_2_SIZE - 1),
         "truncated: 65555 bytes, a state file of format 2 has 65556"},
        {"format 2 with a flash byte changed", changed_in(earlier, HEADER + 7, 0x00), "checksum mismatch"},
        {"format 1 one byte too long", format_1(earlier) + "x",
         "too long: 65549 bytes, a state file of format 1 has 65548"},
        {"another flash size", changed(13, 0x01), "it holds a flash of 65792 bytes, the chip's has 65536"},
        {"a header byte that should be zero", changed(10, 0x01), "unknown header bytes 9..11"},
        {"a flash byte changed", changed(HEADER + 12 + 1000, 0x00), "checksum mismatch: the file says 0x"},
        {"the checksum changed", changed(HEADER + COPY - 1, static_cast<char>(good[HEADER + COPY - 1] ^ 0x40)),
         "checksum mismatch"},
        {"unknown mode flag", with_copy_checksum(changed(HEADER + 8, 0x04), HEADER), "unknown mode flags 0x04"},
        {"no copy ever saved", both_unsaved, "neither of its two copies was ever saved"},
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

// A run's saves after the first go in place, each to the older copy: the
// file stays the same file (a link to it stays good), and a save cut short
// part-way, as a kill leaves it, gives the state saved before it.
TEST_F(SimStateFile, SavesInPlaceAlternateCopiesAndACutShortSaveLeavesTheOneBefore)
{
    sim::StateFile file(path);
    std::vector<std::string> saved;
    struct stat first {};
    for (uint8_t round = 0; round < 4; ++round) {
        chip->flash()[round] = round;
        if (round == 2) host::enter_dbgr();
        ASSERT_TRUE(file.save(*chip, round == 3)) << std::strerror(errno);
        saved.push_back(read_file());
        if (round == 0) {
            ASSERT_EQ(stat(path.c_str(), &first), 0);
        }
    }
    struct stat last {};
    ASSERT_EQ(stat(path.c_str(), &last), 0);
    EXPECT_EQ(last.st_ino, first.st_ino) << "the saves after the first are written in place";
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    for (size_t round = 0; round < saved.size(); ++round) {
        const size_t at = HEADER + (round % 2) * COPY;
        ASSERT_EQ(saved[round].size(), FILE_SIZE) << round;
        EXPECT_EQ(le(saved[round], at, 8), round + 1) << round << ": save number";
        EXPECT_EQ(static_cast<uint8_t>(saved[round][at + 12 + round]), round) << round;
        EXPECT_EQ(saved[round][at + 8], round >= 2 ? 1 : 0) << round << ": DBGR";
        if (round > 0) {
            const size_t other = HEADER + ((round + 1) % 2) * COPY;
            EXPECT_TRUE(saved[round].substr(other, COPY) == saved[round - 1].substr(other, COPY))
                << round << ": the copy of the save before stays";
        }
    }

    // The last save cut off in its copy's flash, as a kill in the middle of
    // its write leaves it: the state of the save before is loaded.
    std::string cut = saved[3];
    cut.replace(HEADER + COPY + 12 + 4096, 4096, 4096, '\x5a');
    write_file(cut);
    sim::SimChip next;
    std::string problem;
    ASSERT_EQ(next.load_state(path.c_str(), problem), sim::StateLoad::Loaded) << problem;
    EXPECT_EQ(next.flash()[2], 2);
    EXPECT_EQ(next.flash()[3], 0xFF) << "the last save's change was cut off";
    EXPECT_TRUE(next.in_dbgr());

    // A save in place that fails part-way (here at a file size limit in the
    // middle of copy 1) says so and leaves the state saved before it.
    sim::StateFile again(path);
    chip->flash()[4] = 4;
    ASSERT_TRUE(again.save(*chip, false)) << "the first save, whole, to copy 0";
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = limit;
    small.rlim_cur = HEADER + COPY + 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    chip->flash()[4] = 0x44;
    errno = 0;
    const bool saved_at_limit = again.save(*chip, false);
    const int error = errno;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_FALSE(saved_at_limit);
    EXPECT_EQ(error, EFBIG) << std::strerror(error);
    ASSERT_EQ(next.load_state(path.c_str(), problem), sim::StateLoad::Loaded) << problem;
    EXPECT_EQ(next.flash()[4], 4);
    ASSERT_TRUE(again.save(*chip, false));
    ASSERT_EQ(next.load_state(path.c_str(), problem), sim::StateLoad::Loaded) << problem;
    EXPECT_EQ(next.flash()[4], 0x44);

    // A file removed meanwhile is written whole again.
    std::filesystem::remove(path);
    chip->flash()[5] = 5;
    ASSERT_TRUE(file.save(*chip, false));
    ASSERT_EQ(next.load_state(path.c_str(), problem), sim::StateLoad::Loaded) << problem;
    EXPECT_EQ(next.flash()[5], 5);
    EXPECT_EQ(le(read_file(), HEADER, 8), 1u) << "a new file, its first save";
}

} // namespace
