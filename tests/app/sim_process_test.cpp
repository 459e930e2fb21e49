// flash5937-sim as a child process with its real pauses: killed with SIGKILL
// in the middle of a flash job, it leaves a state file that holds what the
// chip had done by then; a second run while a job runs is refused and changes
// nothing. The test watches the job's standard output to know when to kill.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/sim_chip.h"
#include "tests/app/sim_progress.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// One run of flash5937-sim in folder: its standard output on a pipe that the
// test reads, its standard error in a file.
class SimRun {
public:
    SimRun(const std::filesystem::path& folder, std::vector<std::string> arguments, const std::string& err_name)
        : err_path_((folder / err_name).string())
    {
        arguments.insert(arguments.begin(), FLASH5937_SIM);
        std::vector<char*> argv;
        for (std::string& word : arguments) argv.push_back(word.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec.
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (chdir(folder.c_str()) != 0 || err < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
                dup2(err, STDERR_FILENO) < 0) {
                _exit(126);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_fd_ = out[0];
        if (pid_ < 0) ADD_FAILURE() << "fork";
    }
    ~SimRun()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            finish();
        }
        if (out_fd_ >= 0) close(out_fd_);
    }
    SimRun(const SimRun&) = delete;
    SimRun& operator=(const SimRun&) = delete;

    // Reads the output until marker has shown count times; false when the
    // output ends or the time is up first.
    bool wait_for(const std::string& marker, int count, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (progress_count(marker) < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !read_some(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    // Lets the child run in slices of about a millisecond, stopped in
    // between, until the output it wrote while running shows marker count
    // times; then kills it while it is stopped. The output read after the
    // kill is then everything it did, and it cannot race far past the
    // marker while the test reacts. False when the output ends or the time
    // is up first.
    bool kill_at(const std::string& marker, int count, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (progress_count(marker) < count) {
            if (std::chrono::steady_clock::now() > deadline || !run_slice()) return false;
        }
        kill_now();
        return true;
    }

    void kill_now() const { kill(pid_, SIGKILL); }

    // Reads the output to its end and reaps the child; its wait status.
    int finish()
    {
        while (read_some(-1)) {
        }
        int status = 0;
        if (!reaped_ && waitpid(pid_, &status, 0) == pid_) {
            reaped_ = true;
            status_ = status;
        }
        return status_;
    }

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    std::string err() const
    {
        std::ifstream in(err_path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    int progress_count(const std::string& marker) const
    {
        int n = 0;
        for (size_t at = out_.find(marker); at != std::string::npos; at = out_.find(marker, at + marker.size())) ++n;
        return n;
    }
    // Runs the child for a slice, stops it and takes what it wrote; false when it has ended.
    bool run_slice()
    {
        constexpr useconds_t SLICE_US = 1000;
        kill(pid_, SIGCONT);
        usleep(SLICE_US);
        kill(pid_, SIGSTOP);
        int status = 0;
        if (waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
            reaped_ = true;
            status_ = status;
            return false;
        }
        while (read_some(0)) {
        }
        return true;
    }

    // Waits up to timeout_ms (-1: for ever) for output; false at its end or on time-out.
    bool read_some(int timeout_ms)
    {
        if (out_fd_ < 0) return false;
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        out_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    std::string err_path_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string out_;
};

constexpr auto MARKER_TIMEOUT = 30s;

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
