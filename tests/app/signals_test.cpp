// The simulator program as a child process, signalled during its flash job:
// the interrupt, terminate, hang-up and quit signals do not end it, the first
// one prints its line once, and a closed pipe on its output does not end it
// either. Each job runs to "flash progress success" with exit code 0 and the
// simulated flash holds the image.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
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
    SimRun job(folder.path(), {"image.bin"}, "stderr.txt");
    // After the erase, and at pages 20, 40 and 60: the controller holds no firmware.
    ASSERT_TRUE(job.wait_for(" ERA\n", 1, MARKER_TIMEOUT)) << job.err();
    job.send(SIGINT);
    const std::pair<int, int> later[] = {{20, SIGTERM}, {40, SIGHUP}, {60, SIGQUIT}};
    for (const auto& [pages, signal_number] : later) {
        ASSERT_TRUE(job.wait_for(">LOD0\n", pages, MARKER_TIMEOUT)) << job.err();
        job.send(signal_number);
    }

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

} // namespace
