// The simulator program as a child process, signalled during its flash job:
// the interrupt, terminate, hang-up and quit signals do not end it, the first
// one prints its line once, and a closed pipe on its output does not end it
// either. Each job runs to "flash progress success" with exit code 0 and the
// simulated flash holds the image.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/demo_image.h"
#include "app/driver_sim.h"
#include "flash/image.h"
#include "sim/sim_chip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {

const std::string NOTICE =
    "The flash is in progress: stopping now would leave the controller without firmware. The job goes on.\n";

class SignalsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        image.resize(IMAGE_SIZE);
        demo_image_fill(image.data(), "2b0d", 0x5937);
        std::ofstream(dir / "image.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                                 static_cast<std::streamsize>(image.size()));
    }

    void TearDown() override
    {
        if (reader >= 0) close(reader);
    }

    // Starts flash5937-sim on the image in the test's folder, its standard
    // output into a pipe that reader reads and its standard error into a file.
    void start()
    {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            dup2(ends[1], STDOUT_FILENO);
            FILE* err = fopen("stderr.txt", "w");
            if (err == nullptr) _exit(127);
            dup2(fileno(err), STDERR_FILENO);
            close(ends[0]);
            close(ends[1]);
            execl(FLASH5937_SIM, "flash5937-sim", "image.bin", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[1]);
        reader = ends[0];
    }

    // Reads the child's output until until() holds or the output ends; false at the end.
    bool read_until(const std::function<bool()>& until)
    {
        char chunk[4096];
        while (!until()) {
            const ssize_t n = read(reader, chunk, sizeof chunk);
            if (n <= 0) return false;
            out.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    // Waits for the child; its exit code, or -1 when a signal ended it.
    int wait_for_child()
    {
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status)) ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string err() const
    {
        std::ifstream file(dir / "stderr.txt");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // True when the chip state the program kept holds the image.
    bool state_holds_image() const
    {
        sim::SimChip chip;
        std::string problem;
        if (chip.load_state((dir / SIM_STATE_FILE).c_str(), problem) != sim::StateLoad::Loaded) return false;
        return std::equal(image.begin(), image.end(), chip.flash().begin());
    }

    TempDir folder{"signals"};
    const std::filesystem::path& dir = folder.path();
    std::vector<uint8_t> image;
    pid_t child = -1;
    int reader = -1;
    std::string out;
};

TEST_F(SignalsTest, SignalsDuringTheJobPrintOneLineAndTheJobSucceeds)
{
    start();
    // After the erase, and at pages 20, 40 and 60: the controller holds no firmware.
    ASSERT_TRUE(read_until([this] { return out.find(" ERA\n") != std::string::npos; }));
    kill(child, SIGINT);
    const std::pair<size_t, int> later[] = {{20, SIGTERM}, {40, SIGHUP}, {60, SIGQUIT}};
    for (const auto& [pages, signal_number] : later) {
        ASSERT_TRUE(read_until([this, pages] { return count_of(out, ">LOD0\n") >= pages; }));
        kill(child, signal_number);
    }
    read_until([] { return false; });

    EXPECT_EQ(wait_for_child(), 0);
    EXPECT_TRUE(out.ends_with("flash progress success\n")) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    EXPECT_EQ(count_of(err(), NOTICE), 1u) << err();
    EXPECT_TRUE(state_holds_image());
}

TEST_F(SignalsTest, OutputPipeClosedAfterTheFirstLinesDoesNotEndTheJob)
{
    start();
    ASSERT_TRUE(read_until([this] { return count_of(out, "\n") >= 6; }));
    close(reader);
    reader = -1;

    EXPECT_EQ(wait_for_child(), 0);
    EXPECT_EQ(count_of(err(), NOTICE), 0u);
    EXPECT_TRUE(state_holds_image());
}

} // namespace
