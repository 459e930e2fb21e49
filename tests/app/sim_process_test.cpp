// flash5937-sim as a child process with its real pauses: killed with SIGKILL
// in the middle of a flash job, it leaves a state file that holds what the
// chip had done by then; a second run while a job runs is refused and changes
// nothing. The test watches the job's standard output to know when to kill.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_chip.h"
#include "tests/app/sim_progress.h"
#include "tests/app/sim_run.h"
#include "tests/support/text.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr auto MARKER_TIMEOUT = 30s;

// FLASH5937_SIM_FAULTS for the runs started while it lives.
class Faults {
public:
    explicit Faults(const std::string& plan) { setenv("FLASH5937_SIM_FAULTS", plan.c_str(), 1); }
    ~Faults() { unsetenv("FLASH5937_SIM_FAULTS"); }
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;
};

class SimProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::SimChip chip;
        std::copy(old.begin(), old.end(), chip.flash().begin());
        ASSERT_TRUE(chip.save_state(state.c_str(), false));
        write_image("image.bin", image);
    }

    void write_image(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream((temp / name).string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Starts the job of image.bin, kills it once marker has shown count
    // times, and checks the state file against the output it left.
    void kill_after(const std::string& marker, int count)
    {
        SimRun job(temp.path(), {"image.bin"}, "job.err");
        ASSERT_TRUE(job.kill_at(marker, count, MARKER_TIMEOUT)) << job.out() << job.err();
        const int status = job.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        expect_state_holds(job.out());
        killed_at = progress_of(job.out());

        // The lock died with the job: the next run goes on.
        SimRun query(temp.path(), {}, "query.err");
        const int query_status = query.finish();
        EXPECT_TRUE(WIFEXITED(query_status) && WEXITSTATUS(query_status) == 0) << query.err();
        EXPECT_NE(query.err().find("(loaded)"), std::string::npos) << query.err();
    }

    // The state file is whole and holds what the job's output says it had
    // done, up to the page in flight.
    void expect_state_holds(const std::string& out) const
    {
        sim::SimChip kept;
        std::string problem;
        ASSERT_EQ(kept.load_state(state.c_str(), problem), sim::StateLoad::Loaded) << problem;
        EXPECT_TRUE(holds_progress(kept.flash(), old, image, progress_of(out))) << out;
    }

    TempDir temp{"sim_process"};
    const std::string state = (temp / "flash5937-sim.state").string();
    const std::vector<uint8_t> old = make_image("0a0b", 3);
    const std::vector<uint8_t> image = make_image("1a0c", 7);
    JobProgress killed_at;
};

// The old firmware is gone: the state is the erased chip.
TEST_F(SimProcess, KilledAfterTheEraseTheStateHoldsAnErasedChip)
{
    kill_after(" ERA\n", 1);
    EXPECT_EQ(killed_at.pages_begun, 0);
}

// Pages 0..100 at least, in order, and nothing past the page in flight.
TEST_F(SimProcess, KilledAfterPage100TheStateHoldsThePagesProgrammedByThen)
{
    kill_after(" VRY2\n", 101);
    EXPECT_LT(killed_at.pages_done, 256) << "killed among the pages";
}

// Every page and the signature block: the chip would boot the new firmware.
TEST_F(SimProcess, KilledAfterTheSignatureTheStateHoldsTheWholeImage)
{
    kill_after(" VSG4\n", 1);
}

// The modes are kept as they change: killed while the job waits for the new
// firmware to come up, the chip is out of DBGR and out of follow mode, and a
// status query then finds the new version answering.
TEST_F(SimProcess, KilledWhileTheVersionCheckWaitsTheStateHoldsTheRunningChip)
{
    SimRun job(temp.path(), {"image.bin"}, "job.err");
    ASSERT_TRUE(job.wait_for(" dk_flash5937_exitfollow and waiting for finish\n", 1, MARKER_TIMEOUT)) << job.err();
    // The reset and the DBGR exit come within the reset's 500 ms SMSR poll;
    // the version query only 6 s after them.
    std::this_thread::sleep_for(2s);
    job.kill_now();
    job.finish();
    ASSERT_EQ(job.out().find("flash progress"), std::string::npos) << "killed before the version check";

    sim::SimChip kept;
    std::string problem;
    ASSERT_EQ(kept.load_state(state.c_str(), problem), sim::StateLoad::Loaded) << problem;
    EXPECT_FALSE(kept.in_dbgr());
    EXPECT_FALSE(kept.in_follow());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), kept.flash().begin()));
    SimRun query(temp.path(), {}, "query.err");
    query.finish();
    EXPECT_NE(query.out().find("version 1a c 1a0c"), std::string::npos) << query.out();
}

// Killed in the middle of a back-up, the chip is held in DBGR and follow
// mode. A slow handshake stretches the read over some 50 ms, so that the
// kill lands inside it.
TEST_F(SimProcess, KilledInTheMiddleOfAReadTheStateHoldsTheHeldChip)
{
    const Faults slow("latency=300");
    SimRun read(temp.path(), {"backup.bin", "read"}, "read.err");
    ASSERT_TRUE(read.kill_at(">RD\n", 20, MARKER_TIMEOUT)) << read.out() << read.err();
    read.finish();

    sim::SimChip kept;
    std::string problem;
    ASSERT_EQ(kept.load_state(state.c_str(), problem), sim::StateLoad::Loaded) << problem;
    EXPECT_TRUE(kept.in_dbgr());
    EXPECT_TRUE(kept.in_follow());
    EXPECT_TRUE(std::equal(old.begin(), old.end(), kept.flash().begin()));
}

// A rehearsal at 10 % lost ACKs: the job succeeds, the standard error names
// the faults and counts them, and the chip objects to nothing but the
// signature block sent after a cut-short skip. One job per seed, each a test
// of its own, so that their real pauses run side by side.
class SimRehearsal : public SimProcess, public ::testing::WithParamInterface<int> {};

TEST_P(SimRehearsal, AJobAtTenPercentLostAcksSucceedsAndSaysWhatWasInjected)
{
    const std::string seed = std::to_string(GetParam());
    const Faults faults("nack=0.10,seed=" + seed);
    SimRun job(temp.path(), {"image.bin"}, "job.err");
    const int status = job.finish();
    const std::string err = job.err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
    EXPECT_TRUE(job.out().ends_with("flash progress success\n")) << job.out();
    EXPECT_NE(err.find("flash5937-sim: injecting faults: lost ACKs on 10 % of the exchanges (seed " + seed + ")\n"),
              std::string::npos)
        << err;
    unsigned long long lost = 0, exchanges = 0, slow = 0, objections = 0;
    const size_t at = err.find("flash5937-sim: faults injected: ");
    ASSERT_NE(at, std::string::npos) << err;
    ASSERT_EQ(std::sscanf(err.c_str() + at,
                          "flash5937-sim: faults injected: %llu lost ACKs in %llu exchanges, %llu slow handshakes; "
                          "the chip raised %llu protocol objections",
                          &lost, &exchanges, &slow, &objections),
              4)
        << err;
    // About one in ten of the job's 40,000 or so exchanges.
    EXPECT_GT(lost * 100, exchanges * 8) << err;
    EXPECT_LT(lost * 100, exchanges * 12) << err;
    EXPECT_EQ(slow, 0u);
    char signature_block[160];
    std::snprintf(signature_block, sizeof signature_block,
                  "flash5937-sim: the chip objected: program data without a running program command: "
                  "%02x %02x %02x %02x ...\n",
                  image[64], image[65], image[66], image[67]);
    const size_t shown = count_of(err, "the chip objected: ");
    EXPECT_EQ(shown, objections > 0 ? 1u : 0u) << err;
    if (shown > 0) {
        EXPECT_NE(err.find(signature_block), std::string::npos) << err;
    }
    sim::SimChip kept;
    std::string problem;
    ASSERT_EQ(kept.load_state(state.c_str(), problem), sim::StateLoad::Loaded) << problem;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), kept.flash().begin()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, SimRehearsal, ::testing::Values(3, 59, 377));

TEST_F(SimProcess, ASecondRunWhileAJobRunsIsRefusedAndTheJobKeepsItsWork)
{
    SimRun job(temp.path(), {"image.bin"}, "job.err");
    ASSERT_TRUE(job.wait_for(" ERA\n", 1, MARKER_TIMEOUT)) << job.err();

    write_image("other.bin", make_image("2b1d", 9));
    SimRun second(temp.path(), {"other.bin"}, "second.err");
    const int second_status = second.finish();
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 1) << second_status;
    EXPECT_EQ(second.out(), "");
    EXPECT_NE(second.err().find(" is in use by process " + std::to_string(job.pid()) + " (flash5937-sim)"),
              std::string::npos)
        << second.err();

    ASSERT_TRUE(job.wait_for(" VSG4\n", 1, MARKER_TIMEOUT)) << job.err();
    job.kill_now();
    job.finish();
    expect_state_holds(job.out());
}

} // namespace

namespace {

// The back-up and the comparison as users run them: the saved file holds
// the chip's flash byte for byte, and a different image is reported with
// its first difference, exit code 3.
TEST_F(SimProcess, ReadSavesTheFlashAndVerifyReportsADifferentImage)
{
    SimRun read(temp.path(), {"backup.bin", "read"}, "read.err");
    const int read_status = read.finish();
    EXPECT_TRUE(WIFEXITED(read_status) && WEXITSTATUS(read_status) == 0) << read.err();
    EXPECT_TRUE(read.out().ends_with("flash read success\n")) << read.out();
    std::ifstream saved((temp / "backup.bin").string(), std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(saved), {}), old);

    size_t first = 0;
    while (old[first] == image[first]) ++first;
    const auto differing = std::inner_product(old.begin(), old.end(), image.begin(), size_t{0}, std::plus<>(),
                                              std::not_equal_to<>());
    char expected[96];
    std::snprintf(expected, sizeof expected, "first difference at 0x%04zX, %zu bytes differ\nflash verify differs\n",
                  first, differing);
    SimRun verify(temp.path(), {"image.bin", "verify"}, "verify.err");
    const int verify_status = verify.finish();
    EXPECT_TRUE(WIFEXITED(verify_status) && WEXITSTATUS(verify_status) == 3) << verify.err();
    EXPECT_TRUE(verify.out().ends_with(expected)) << verify.out();
}

// A back-up holds the flash and nothing else, whatever the standard streams:
// started without them, the program finds them on the null device, and no
// file it opens takes their place.
TEST_F(SimProcess, ReadWithEveryStandardStreamClosedSavesTheFlashAlone)
{
    const int status = run_with_closed_streams(FLASH5937_SIM, temp.path(), {"backup.bin", "read"}, {0, 1, 2});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream saved((temp / "backup.bin").string(), std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(saved), {}), old);
}

#ifdef FLASH5937
// The program on the real chip, with the probe library that refuses port
// access: the back-up's temporary file is made, then removed when the chip
// ID fails, and nothing is ever written into it, although the ID error is
// printed to the standard output the program was started without.
TEST(RealProgram, WithoutAStandardOutputNothingIsWrittenIntoTheBackUpsTemporaryFile)
{
    TempDir folder{"closed_stdout"};
    TempDir probe{"closed_stdout_probe"};
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(inotify_add_watch(events, folder.path().c_str(), IN_CREATE | IN_MODIFY), 0);

    const std::string log = (probe / "probe.log").string();
    const int status = run_with_closed_streams(FLASH5937, folder.path(), {"backup.bin", "read"}, {STDOUT_FILENO},
                                               {"LD_PRELOAD=" F5937_PORT_PROBE, "F5937_PORT_PROBE_LOG=" + log,
                                                "F5937_PORT_PROBE_LOCK=" + (probe / "run.lock").string()});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::ifstream probe_log(log);
    std::string first_line;
    std::getline(probe_log, first_line);
    EXPECT_EQ(first_line, "loaded");

    std::set<std::string> created;
    std::set<std::string> modified;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(events, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) (event->mask & IN_CREATE ? created : modified).insert(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(events);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(created.begin()->starts_with("backup.bin.part-")) << *created.begin();
    EXPECT_TRUE(modified.empty()) << *modified.begin() << " was written";
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}
#endif

} // namespace
