// The simulator program as a child process, signalled during its flash job:
// no signal that would end it does (the interrupt, terminate, hang-up and
// quit signals, the user, timer, power and I/O signals, the CPU limit and the
// real-time ones; a closed pipe or the file size limit are ignored), the
// first one prints its line once, and a closed pipe on its output does not
// end it either. Each job runs to "flash progress success" with exit code 0
// and the simulated flash holds the image. Before the job first touches the
// chip, while it still waits for its image, the interrupt and terminate
// signals end the run as usual.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/demo_image.h"
#include "app/sim_program.h"
#include "flash/image.h"
#include "sim/sim_chip.h"
#include "tests/app/sim_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {

using namespace std::chrono_literals;

const std::string NOTICE =
    "The flash is in progress: stopping now would leave the controller without firmware. The job goes on.\n";
constexpr auto MARKER_TIMEOUT = 30s;

class SignalsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        image.resize(IMAGE_SIZE);
        demo_image_fill(image.data(), "2b0d", 0x5937);
        std::ofstream(folder / "image.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }

    // True when the chip state the program kept holds the image.
    bool state_holds_image() const
    {
        sim::SimChip chip;
        std::string problem;
        if (chip.load_state((folder / SIM_STATE_FILE).c_str(), problem) != sim::StateLoad::Loaded) return false;
        return std::equal(image.begin(), image.end(), chip.flash().begin());
    }

    TempDir folder{"signals"};
    std::vector<uint8_t> image;
};

// The exit code of a child that ended by itself, -1 (and a failure) otherwise.
int exit_code_of(int status)
{
    if (WIFSIGNALED(status)) ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SignalsTest, SignalsDuringTheJobPrintOneLineAndTheJobSucceeds)
{
    // Every signal whose default action would end the program, or that it
    // ignores during a job, one after another from 2.5 s into the job (after
    // the erase: the controller holds no firmware) to about 4 s. Any one that
    // were not held would end the job.
    const int signals[] = {SIGINT, SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM, SIGPROF,
                           SIGPWR, SIGIO,   SIGSTKFLT, SIGXCPU, SIGPIPE, SIGXFSZ, SIGRTMIN, SIGRTMAX};
    constexpr auto FIRST_SIGNAL_AT = 2500ms;
    constexpr auto SIGNAL_SPACING = 80ms;
    const auto started = std::chrono::steady_clock::now();
    SimRun job(folder.path(), {"image.bin"}, "stderr.txt");
    ASSERT_TRUE(job.wait_for(" ERA\n", 1, MARKER_TIMEOUT)) << job.err();
    std::this_thread::sleep_until(started + FIRST_SIGNAL_AT);
    for (int signal_number : signals) {
        job.send(signal_number);
        std::this_thread::sleep_for(SIGNAL_SPACING);
    }
    // The job was still under way when the last signal came.
    EXPECT_FALSE(job.wait_for("flash progress", 1, 1ms));

    EXPECT_EQ(exit_code_of(job.finish()), 0);
    const std::string& out = job.out();
    EXPECT_TRUE(out.ends_with("flash progress success\n")) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    EXPECT_EQ(count_of(job.err(), NOTICE), 1u) << job.err();
    EXPECT_TRUE(state_holds_image());
}

TEST_F(SignalsTest, OutputPipeClosedAfterTheFirstLinesDoesNotEndTheJob)
{
    SimRun job(folder.path(), {"image.bin"}, "stderr.txt");
    ASSERT_TRUE(job.wait_for("\n", 6, MARKER_TIMEOUT)) << job.err();
    job.close_output();

    EXPECT_EQ(exit_code_of(job.finish()), 0);
    EXPECT_EQ(count_of(job.err(), NOTICE), 0u);
    EXPECT_TRUE(state_holds_image());
}

TEST_F(SignalsTest, TerminateSignalsFromTheClosingLineOnLeaveTheJobsExitCodeAndState)
{
    // From the closing line on, a terminate signal every few milliseconds:
    // the run still ends with the job's own exit code, and the state it
    // leaves is out of DBGR and follow mode with the image in it. (The
    // stretch between the job's end and the final save is too short to hit
    // every time; tests/port/job_guard_test.cpp shows the guard kept over
    // it.)
    SimRun job(folder.path(), {"image.bin"}, "stderr.txt");
    ASSERT_TRUE(job.wait_for("flash progress success\n", 1, MARKER_TIMEOUT)) << job.err();
    const auto give_up = std::chrono::steady_clock::now() + MARKER_TIMEOUT;
    do {
        job.send(SIGTERM);
    } while (!job.wait_for_end(5ms) && std::chrono::steady_clock::now() < give_up);

    EXPECT_EQ(exit_code_of(job.finish()), 0);
    EXPECT_NE(job.err().find("chip state kept in"), std::string::npos) << job.err();
    sim::SimChip chip;
    std::string problem;
    ASSERT_EQ(chip.load_state((folder / SIM_STATE_FILE).c_str(), problem), sim::StateLoad::Loaded) << problem;
    EXPECT_FALSE(chip.in_dbgr());
    EXPECT_FALSE(chip.in_follow());
    EXPECT_TRUE(state_holds_image());
}

// Before the chip is touched: the image is a FIFO, and the chip state a
// saved flash that must stay as it is.
class BeforeTheChipTest : public SignalsTest {
protected:
    void SetUp() override
    {
        SignalsTest::SetUp();
        sim::SimChip chip;
        demo_image_fill(chip.flash().data(), "0a0b", 3);
        ASSERT_TRUE(chip.save_state(state_path().c_str(), false));
        state_before = state_bytes();
        ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    }

    std::string state_path() const { return (folder / SIM_STATE_FILE).string(); }
    std::string state_bytes() const
    {
        std::ifstream in(state_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string state_before;
};

TEST_F(BeforeTheChipTest, FifoWithoutAWriterIsRefusedAtOnce)
{
    const auto started = std::chrono::steady_clock::now();
    SimRun job(folder.path(), {"fifo"}, "stderr.txt");
    // Any wait in opening the FIFO would outlast this.
    const bool ended = job.wait_for_end(5s);
    EXPECT_TRUE(ended && std::chrono::steady_clock::now() - started < 2s) << "the run did not end at once";
    if (!ended) job.kill_now();

    EXPECT_EQ(exit_code_of(job.finish()), 2);
    EXPECT_TRUE(job.out().ends_with("Bin file error\n")) << job.out();
    EXPECT_NE(job.err().find("Image file fifo holds 0 bytes"), std::string::npos) << job.err();
    EXPECT_EQ(count_of(job.err(), NOTICE), 0u) << job.err();
    EXPECT_EQ(state_bytes(), state_before);
}

TEST_F(BeforeTheChipTest, InterruptOrTerminateWhileTheImageIsAwaitedEndTheRun)
{
    // A writer that has the FIFO open and sends nothing: the job waits for
    // its image before it touches the chip.
    const int writer = open((folder / "fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    for (int signal_number : {SIGINT, SIGTERM}) {
        SimRun job(folder.path(), {"fifo"}, "stderr.txt");
        std::this_thread::sleep_for(1500ms);
        job.send(signal_number);
        const auto sent = std::chrono::steady_clock::now();
        const bool ended = job.wait_for_end(1s);
        EXPECT_TRUE(ended && std::chrono::steady_clock::now() - sent <= 1s) << strsignal(signal_number);
        if (!ended) job.kill_now();

        const int status = job.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        EXPECT_EQ(count_of(job.err(), NOTICE), 0u) << job.err();
        EXPECT_EQ(job.out().find("flash progress"), std::string::npos) << job.out();
        EXPECT_EQ(state_bytes(), state_before);
    }
    close(writer);
}

} // namespace
