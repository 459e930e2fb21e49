// The simulator program: the simulated chip is the port backend of the
// start-up driver steps, kept in its state file as its flash changes, under
// a lock that one run at a time holds.
#include "app/sim_program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/app.h"
#include "port/console.h"
#include "port/driver.h"
#include "port/port_io.h"
#include "sim/sim_chip.h"

namespace {

// A run that cannot reach its chip ends like one that finds no chip.
constexpr int SIM_EXIT_NO_CHIP = 1;

sim::SimChip* running_chip = nullptr;

// The path as the messages show it: absolute, so that the user finds it.
std::string shown_path(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

// "process PID (NAME)" for the run that holds the lock, from the PID it wrote
// into the lock file; "another process" when it has not written it yet.
std::string lock_holder(int fd)
{
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (pid <= 0) return "another process";
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// Takes the run's exclusive lock on the state, a lock file beside the state
// file (the state file itself is replaced by every save, so it cannot carry
// the lock). The lock's descriptor, or -1 when another run holds it or it
// cannot be taken, which is said on the standard error.
int lock_state(const std::string& state_path, const std::string& shown)
{
    const std::string lock_path = state_path + ".lock";
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        err_printf("flash5937-sim: cannot open the lock file %s: %s\n", shown_path(lock_path).c_str(),
                   std::strerror(errno));
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            err_printf("flash5937-sim: the chip state in %s is in use by %s; nothing was done\n", shown.c_str(),
                       lock_holder(fd).c_str());
        } else {
            err_printf("flash5937-sim: cannot lock %s: %s\n", shown_path(lock_path).c_str(), std::strerror(errno));
        }
        close(fd);
        return -1;
    }
    // Tell a run that finds the lock taken who holds it. The lock holds
    // whether or not this is written.
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) == 0) {
        const ssize_t written = pwrite(fd, line, static_cast<size_t>(length), 0);
        (void)written;
    }
    return fd;
}

// Keeps the chip in the state file: after every change of its flash (on the
// job's thread, inside the port access that made it) and at the end of the run.
class StateKeeper final : public sim::FlashListener {
public:
    StateKeeper(const sim::SimChip& chip, const char* path, const std::string& shown)
        : chip_(chip), path_(path), shown_(shown)
    {
    }

    // Between changes only a kill can stop the program, and a killed
    // process's writes are kept: the save need not wait for the disk.
    void flash_changed() override { (void)save(false); }

    // Saves the chip. A failure is reported on the standard error, once for
    // a run of failed saves during a job and always at the end.
    bool save(bool at_end)
    {
        if (chip_.save_state(path_, at_end)) {
            failing_ = false;
            return true;
        }
        if (!failing_ || at_end) {
            err_printf("flash5937-sim: could not write the chip state to %s: %s; the file keeps its last saved state\n",
                       shown_.c_str(), std::strerror(errno));
        }
        failing_ = true;
        return false;
    }

    bool failing() const { return failing_; }

private:
    const sim::SimChip& chip_;
    const char* path_;
    const std::string& shown_;
    bool failing_ = false;
};

} // namespace

int sim_program_run(const char* state_path, int argc, char** argv)
{
    const std::string shown = shown_path(state_path);
    const int lock = lock_state(state_path, shown);
    if (lock < 0) return SIM_EXIT_NO_CHIP;

    auto chip = std::make_unique<sim::SimChip>();
    std::string problem;
    const sim::StateLoad loaded = chip->load_state(state_path, problem);
    if (loaded == sim::StateLoad::Refused) {
        err_printf("flash5937-sim: refusing the chip state in %s: %s; the file is left as it is "
                   "(move it away to start again with a blank chip)\n",
                   shown.c_str(), problem.c_str());
        close(lock);
        return SIM_EXIT_NO_CHIP;
    }
    err_printf("flash5937-sim: simulating the 5937 chip; state in %s (%s)\n", shown.c_str(),
               loaded == sim::StateLoad::Loaded ? "loaded" : "none yet: a blank chip");

    StateKeeper keeper(*chip, state_path, shown);
    const bool dbgr_at_start = chip->in_dbgr();
    const bool follow_at_start = chip->in_follow();
    chip->set_flash_listener(&keeper);
    running_chip = chip.get();
    int code = app_main(argc, argv);
    running_chip = nullptr;
    port_set_backend(nullptr);
    chip->set_flash_listener(nullptr);

    const bool changed = chip->counters().flash_changes > 0 || chip->in_dbgr() != dbgr_at_start ||
                         chip->in_follow() != follow_at_start || keeper.failing();
    if (!changed) {
        err_printf("flash5937-sim: chip state unchanged; nothing written to %s\n", shown.c_str());
    } else if (keeper.save(true)) {
        err_printf("flash5937-sim: chip state kept in %s\n", shown.c_str());
    } else if (code == APP_EXIT_OK && app_runs_flash_job(argc, argv)) {
        // The job's result is not kept: it did not succeed.
        code = APP_EXIT_FLASH_FAILED;
    }
    close(lock);
    return code;
}

void driver_cleanup_stale() {}

int driver_open(bool use_x64)
{
    (void)use_x64;
    port_set_backend(running_chip);
    return 0;
}
