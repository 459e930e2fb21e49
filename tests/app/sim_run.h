// flash5937-sim run as a child process in a folder of the test's, with its
// standard output on a pipe that the test reads and its standard error in a
// file. FLASH5937_SIM names the program (set by the build).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Runs program in folder with the given descriptors among 0, 1 and 2 closed
// and the given entries added to the environment; its wait status, -1 when it
// could not be started.
inline int run_with_closed_streams(const std::string& program, const std::filesystem::path& folder,
                                   std::vector<std::string> arguments, const std::vector<int>& closed,
                                   std::vector<std::string> environment = {})
{
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& word : arguments) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        if (chdir(folder.c_str()) != 0) _exit(126);
        for (int fd : closed) close(fd);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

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
            if (left <= std::chrono::milliseconds(0) || !read_some(static_cast<int>(left.count()))) return false;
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

    // Reads the output to its end (the child closed it, as it does when it
    // ends); false when the time is up first.
    bool wait_for_end(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_fd_ >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_fd_, POLLIN, 0};
            if (left <= std::chrono::milliseconds(0) || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = read(out_fd_, buffer, sizeof buffer);
            if (n <= 0) return true;
            out_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    void kill_now() const { kill(pid_, SIGKILL); }
    void send(int signal_number) const { kill(pid_, signal_number); }

    // Closes the test's end of the output pipe: the child's later lines go
    // into a pipe that nobody reads any more.
    void close_output()
    {
        if (out_fd_ >= 0) close(out_fd_);
        out_fd_ = -1;
    }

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

