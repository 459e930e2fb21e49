// The simulator program in process, with the virtual clock: its state file
// follows the flash through a whole job, a file that does not check out is
// refused and left alone, a job whose state cannot be kept fails, and a run
// that finds the state locked does nothing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/sim_program.h"
#include "port/clock.h"
#include "port/console.h"
#include "sim/sim_chip.h"
#include "tests/app/sim_progress.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {

// Keeps what the program prints and runs a check after every text of the
// standard output, the moments at which the job shows its progress.
class CheckedOutput final : public ConsoleOutput {
public:
    void write(ConsoleStream stream, const char* text, size_t length) override
    {
        (stream == ConsoleStream::Err ? err : out).append(text, length);
        if (stream == ConsoleStream::Out && after_out) after_out();
    }
    std::string out, err;
    std::function<void()> after_out;
};

class HookedClock final : public Clock {
public:
    void sleep_ms(uint32_t) override
    {
        if (at_pause) at_pause();
    }
    std::function<void()> at_pause;
};

std::string read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SimProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_set(&clock);
        console_set_output(&output);
    }
    void TearDown() override
    {
        clock_set(nullptr);
        console_set_output(nullptr);
        port_set_backend(nullptr);
    }

    int run(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> words{"flash5937-sim"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        return sim_program_run(state.c_str(), static_cast<int>(words.size()), argv.data());
    }

    // A state file whose chip holds flash (out of DBGR, out of follow mode).
    void write_state(const std::vector<uint8_t>& flash) const
    {
        sim::SimChip chip;
        std::copy(flash.begin(), flash.end(), chip.flash().begin());
        ASSERT_TRUE(chip.save_state(state.c_str(), false));
    }

    // The chip that the state file holds; a blank one (and a failure) when it is refused.
    sim::SimChip kept_chip() const
    {
        sim::SimChip chip;
        std::string problem;
        EXPECT_EQ(chip.load_state(state.c_str(), problem), sim::StateLoad::Loaded) << problem;
        return chip;
    }

    std::string write_image(const std::vector<uint8_t>& image) const
    {
        const std::string path = (temp / "image.bin").string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                    static_cast<std::streamsize>(image.size()));
        return path;
    }

    TempDir temp{"sim_program"};
    const std::string state = (temp / SIM_STATE_FILE).string();
    HookedClock clock;
    CheckedOutput output;
};

// After every line of a job, the moment a kill could come, the state file
// holds the flash that the job had made by then.
TEST_F(SimProgram, TheStateFileFollowsTheFlashThroughAJob)
{
    const std::vector<uint8_t> old = make_image("0a0b", 3);
    const std::vector<uint8_t> image = make_image("1a0c", 7);
    write_state(old);
    const std::string path = write_image(image);
    int checks = 0;
    int checks_between_pages = 0;
    output.after_out = [&] {
        const JobProgress progress = progress_of(output.out);
        EXPECT_TRUE(holds_progress(kept_chip().flash(), old, image, progress)) << "after:\n" << output.out;
        ++checks;
        if (progress.pages_done > 0 && progress.pages_done < 256) ++checks_between_pages;
    };

    EXPECT_EQ(run({path}), 0);
    EXPECT_NE(output.out.find("flash progress success\n"), std::string::npos);
    EXPECT_GT(checks_between_pages, 255 * 2) << "checked after every page's lines";
    output.after_out = nullptr;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), kept_chip().flash().begin()));
    EXPECT_FALSE(kept_chip().in_dbgr());
    EXPECT_NE(output.err.find("state in " + state + " (loaded)\n"), std::string::npos) << output.err;
    EXPECT_NE(output.err.find("chip state kept in " + state + "\n"), std::string::npos) << output.err;
    EXPECT_FALSE(std::filesystem::exists(state + ".tmp"));

    // The next run finds the new firmware and, having changed nothing, writes nothing.
    output.out.clear();
    output.err.clear();
    const auto before = std::filesystem::last_write_time(state);
    EXPECT_EQ(run({}), 0);
    EXPECT_NE(output.out.find("version 1a c 1a0c"), std::string::npos) << output.out;
    EXPECT_NE(output.err.find("chip state unchanged; nothing written to " + state + "\n"), std::string::npos);
    EXPECT_EQ(std::filesystem::last_write_time(state), before);
}

TEST_F(SimProgram, AStateFileThatDoesNotCheckOutIsRefusedAndLeftAsItIs)
{
    write_state(make_image("0a0b", 3));
    const std::string good = read_bytes(state);
    std::string wrong_checksum = good;
    wrong_checksum[100] ^= 0x01;
    std::string garbage(good.size(), '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 7 + 3);
    struct Case {
        const char* what;
        std::string bytes;
        const char* problem;
    };
    const Case cases[] = {
        {"truncated", good.substr(0, good.size() / 2), "truncated: 65560 bytes, a state file of format 3 has 131120"},
        {"garbage", garbage, "not a flash5937-sim state file"},
        {"one byte too long", good + '\0', "too long: 131121 bytes, a state file of format 3 has 131120"},
        {"wrong checksum", wrong_checksum, "checksum mismatch"},
    };
    const std::string image = write_image(make_image("1a0c", 7));
    for (const Case& c : cases) {
        std::ofstream(state, std::ios::binary | std::ios::trunc) << c.bytes;
        output.out.clear();
        output.err.clear();
        EXPECT_EQ(run({image}), 1) << c.what;
        EXPECT_EQ(output.out, "") << c.what << ": nothing ran";
        EXPECT_EQ(output.err.rfind("flash5937-sim: refusing the chip state in " + state + ": " + c.problem, 0), 0u)
            << c.what << ": " << output.err;
        EXPECT_NE(output.err.find("the file is left as it is"), std::string::npos) << c.what;
        EXPECT_EQ(read_bytes(state), c.bytes) << c.what;
        EXPECT_FALSE(std::filesystem::exists(state + ".tmp")) << c.what;
    }
}

TEST_F(SimProgram, WithoutAStateFileTheChipIsBlank)
{
    EXPECT_EQ(run({}), 0);
    EXPECT_NE(output.err.find("state in " + state + " (none yet: a blank chip)\n"), std::string::npos);
    EXPECT_EQ(output.out.find("version"), std::string::npos) << "no firmware answers";
    EXPECT_FALSE(std::filesystem::exists(state)) << "a status query changes nothing";
}

// The job runs on; its result is not kept, so it does not succeed, and the
// file holds what it held before.
TEST_F(SimProgram, AFlashJobWhoseStateCannotBeSavedExitsWithCode2)
{
    const std::vector<uint8_t> old = make_image("0a0b", 3);
    const std::string image = write_image(make_image("1a0c", 7));
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    std::signal(SIGXFSZ, SIG_IGN);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> restore;
        const char* error;
    };
    const Case cases[] = {
        {"read-only state file",
         [&] { std::filesystem::permissions(state, std::filesystem::perms::owner_read); },
         [&] { std::filesystem::permissions(state, std::filesystem::perms::owner_all); }, "Permission denied"},
        {"a folder in place of the file once the job runs",
         [&] {
             clock.at_pause = [&] {
                 std::filesystem::remove(state);
                 std::filesystem::create_directory(state);
                 clock.at_pause = nullptr;
             };
         },
         [&] {
             std::filesystem::remove(state);
             write_state(old);
         },
         "Is a directory"},
        {"file size limit (a full disk)",
         [&] {
             rlimit small = limit;
             small.rlim_cur = 4096;
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         [&] { ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0); }, "File too large"},
    };
    for (const Case& c : cases) {
        write_state(old);
        const std::string before = read_bytes(state);
        output.out.clear();
        output.err.clear();
        c.arrange();
        const int code = run({image});
        const bool folder = std::filesystem::is_directory(state);
        c.restore();
        EXPECT_EQ(code, 2) << c.what;
        EXPECT_NE(output.out.find("flash progress success\n"), std::string::npos) << c.what;
        const std::string failed = "could not write the chip state to " + state + ": " + c.error;
        // Once when the saves start failing during the job, once at its end.
        EXPECT_EQ(count_of(output.err, failed), 2u) << c.what << ":\n" << output.err;
        EXPECT_EQ(output.err.find("chip state kept"), std::string::npos) << c.what;
        if (!folder) {
            EXPECT_EQ(read_bytes(state), before) << c.what;
        }
        EXPECT_FALSE(std::filesystem::exists(state + ".tmp")) << c.what;
    }
}

// A state file reached through a link: the job replaces the file the link
// leads to, beside which it takes its lock, and the link stays a link. A
// link to a file not yet there is a blank chip saved at the target.
TEST_F(SimProgram, AStateFileThroughALinkIsReplacedAtItsTarget)
{
    const std::vector<uint8_t> image = make_image("1a0c", 7);
    const std::string path = write_image(image);
    std::filesystem::create_directory(temp / "chips");
    const std::filesystem::path target = temp / "chips" / "kept.state";
    for (const bool target_exists : {true, false}) {
        std::filesystem::remove(target);
        std::filesystem::remove(state);
        std::filesystem::remove(target.string() + ".lock");
        if (target_exists) {
            sim::SimChip chip;
            const std::vector<uint8_t> old = make_image("0a0b", 3);
            std::copy(old.begin(), old.end(), chip.flash().begin());
            ASSERT_TRUE(chip.save_state(target.c_str(), false));
        }
        // A relative link, resolved from the link's folder, through a second link.
        std::filesystem::remove(temp / "middle");
        std::filesystem::create_symlink("chips/kept.state", temp / "middle");
        std::filesystem::create_symlink("middle", state);
        output.err.clear();

        EXPECT_EQ(run({path}), 0) << target_exists;
        EXPECT_TRUE(std::filesystem::is_symlink(state)) << target_exists;
        EXPECT_TRUE(std::filesystem::is_symlink(temp / "middle")) << target_exists;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), kept_chip().flash().begin())) << target_exists;
        EXPECT_TRUE(std::filesystem::exists(target.string() + ".lock")) << target_exists;
        EXPECT_FALSE(std::filesystem::exists(state + ".lock")) << target_exists;
        EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp")) << target_exists;
        EXPECT_NE(output.err.find("state in " + target.string() + ", through the link " + state +
                                  (target_exists ? " (loaded)" : " (none yet: a blank chip)")),
                  std::string::npos)
            << output.err;
    }

    // Links in a loop lead nowhere: refused, nothing run.
    std::filesystem::remove(state);
    std::filesystem::create_symlink(SIM_STATE_FILE, state);
    output.out.clear();
    output.err.clear();
    EXPECT_EQ(run({path}), 1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "flash5937-sim: refusing the chip state in " + state +
                              ": it cannot be reached: Too many levels of symbolic links; nothing was done\n");
}

// A run that finds the lock taken names the holder and touches nothing.
TEST_F(SimProgram, ARunThatFindsTheStateLockedDoesNothing)
{
    write_state(make_image("0a0b", 3));
    const std::string before = read_bytes(state);
    const int lock = open((state + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(write(lock, (pid + "\n").data(), pid.size() + 1), static_cast<ssize_t>(pid.size() + 1));

    EXPECT_EQ(run({write_image(make_image("1a0c", 7))}), 1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err.rfind("flash5937-sim: the chip state in " + state + " is in use by process " + pid + " (", 0),
              0u)
        << output.err;
    EXPECT_EQ(read_bytes(state), before);

    close(lock);
    output.err.clear();
    EXPECT_EQ(run({}), 0) << "the lock is free again";
    EXPECT_NE(output.out.find("version a b a0b"), std::string::npos) << output.out;
}

} // namespace
