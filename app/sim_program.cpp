// The simulator program: the simulated chip is the port backend of the
// start-up steps (driver_cleanup_stale, driver_open), kept in its state file as its flash changes, under
// a lock that one run at a time holds.
#include "app/sim_program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "port/console.h"
#include "port/driver.h"
#include "port/job_guard.h"
#include "port/port_io.h"
#include "sim/sim_chip.h"
#include "sim/sim_faults.h"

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

// The environment variable that gives the chip's faults for a rehearsal.
constexpr const char* FAULTS_VARIABLE = "FLASH5937_SIM_FAULTS";
// Objection texts shown at the end of a rehearsal; the count says how many in all.
constexpr size_t SHOWN_OBJECTIONS = 3;

// What the rehearsal's faults did, on the standard error at the end of the run.
void report_faults(const sim::SimChip& chip)
{
    const sim::SimCounters& counters = chip.counters();
    err_printf("flash5937-sim: faults injected: %llu lost ACKs in %llu exchanges, %llu slow handshakes; "
               "the chip raised %llu protocol objections\n",
               static_cast<unsigned long long>(counters.injected_nacks),
               static_cast<unsigned long long>(counters.executes),
               static_cast<unsigned long long>(counters.slow_handshakes),
               static_cast<unsigned long long>(counters.violation_count));
    std::vector<std::string> shown;
    for (const std::string& objection : chip.violations()) {
        if (shown.size() == SHOWN_OBJECTIONS) break;
        if (std::find(shown.begin(), shown.end(), objection) != shown.end()) continue;
        shown.push_back(objection);
        err_printf("flash5937-sim: the chip objected: %s\n", objection.c_str());
    }
}

// Links followed to the state file before the run gives up, as the system
// does for a path (SYMLOOP_MAX on Linux).
constexpr int MAX_LINKS = 40;

// The file that state_path names, through any symbolic links: the file that
// the run reads, replaces and locks, so that a link to the state stays a
// link. A link whose target does not exist names that target: the chip is
// blank, and its first save creates the target. Empty, with problem set,
// when the links cannot be followed.
std::string resolve_state_path(const std::string& state_path, std::string& problem)
{
    std::filesystem::path path = state_path;
    for (int links = 0; links <= MAX_LINKS; ++links) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path.string();
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(path, error);
        if (error) {
            problem = "its link cannot be read: " + error.message();
            return {};
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    problem = std::string("it cannot be reached: ") + std::strerror(ELOOP);
    return {};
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

// Keeps the chip in the state file: after every change of its flash or of its
// modes (on the job's thread, inside the port access that made it) and at
// the end of the run, so that a kill at any moment leaves the chip as it was.
class StateKeeper final : public sim::FlashListener {
public:
    StateKeeper(const sim::SimChip& chip, const char* path, const std::string& shown)
        : chip_(chip), file_(path), shown_(shown)
    {
    }

    // Between changes only a kill can stop the program, and a killed
    // process's writes are kept: the save need not wait for the disk.
    void flash_changed() override { changed(); }
    void modes_changed() override { changed(); }

    // Saves the chip. A failure is reported on the standard error, once for
    // a run of failed saves during a job and always at the end.
    bool save(bool at_end)
    {
        if (file_.save(chip_, at_end)) {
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

    // The chip changed during the run (and the file with it, unless the saves failed).
    bool heard() const { return heard_; }

private:
    void changed()
    {
        heard_ = true;
        (void)save(false);
    }

    const sim::SimChip& chip_;
    sim::StateFile file_;
    const std::string& shown_;
    bool failing_ = false;
    bool heard_ = false;
};

} // namespace

int sim_program_run(const char* link_path, int argc, char** argv)
{
    // The faults first: a plan that does not parse stops the run before it
    // touches anything.
    sim::FaultPlan plan;
    const char* faults = std::getenv(FAULTS_VARIABLE);
    const bool rehearsal = faults != nullptr && *faults != '\0';
    std::string problem;
    if (rehearsal && !sim::parse_fault_plan(faults, plan, problem)) {
        err_printf("flash5937-sim: refusing %s=%s: %s; nothing was done\n", FAULTS_VARIABLE, faults,
                   problem.c_str());
        return SIM_EXIT_NO_CHIP;
    }

    const std::string resolved = resolve_state_path(link_path, problem);
    if (resolved.empty()) {
        err_printf("flash5937-sim: refusing the chip state in %s: %s; nothing was done\n",
                   shown_path(link_path).c_str(), problem.c_str());
        return SIM_EXIT_NO_CHIP;
    }
    // From here on the run works on the file itself, wherever the links lead.
    const char* state_path = resolved.c_str();
    const std::string shown = shown_path(state_path);
    const std::string through =
        resolved == link_path ? std::string() : ", through the link " + shown_path(link_path);
    const int lock = lock_state(state_path, shown);
    if (lock < 0) return SIM_EXIT_NO_CHIP;

    auto chip = std::make_unique<sim::SimChip>(plan);
    const sim::StateLoad loaded = chip->load_state(state_path, problem);
    if (loaded == sim::StateLoad::Refused) {
        err_printf("flash5937-sim: refusing the chip state in %s: %s; the file is left as it is "
                   "(move it away to start again with a blank chip)\n",
                   shown.c_str(), problem.c_str());
        close(lock);
        return SIM_EXIT_NO_CHIP;
    }
    err_printf("flash5937-sim: simulating the 5937 chip; state in %s%s (%s)\n", shown.c_str(), through.c_str(),
               loaded == sim::StateLoad::Loaded ? "loaded" : "none yet: a blank chip");

    if (rehearsal) err_printf("flash5937-sim: injecting faults: %s\n", sim::describe_fault_plan(plan).c_str());

    StateKeeper keeper(*chip, state_path, shown);
    chip->set_flash_listener(&keeper);
    running_chip = chip.get();
    // A signal after the job, before its final state is saved, would lose
    // what the output has just said: the job's signals stay held until then.
    job_guard_keep();
    int code = app_main(argc, argv);
    running_chip = nullptr;
    port_set_backend(nullptr);
    chip->set_flash_listener(nullptr);
    if (rehearsal) report_faults(*chip);

    if (!keeper.heard()) {
        err_printf("flash5937-sim: chip state unchanged; nothing written to %s\n", shown.c_str());
    } else if (keeper.save(true)) {
        err_printf("flash5937-sim: chip state kept in %s\n", shown.c_str());
    } else if (code == APP_EXIT_OK && app_runs_flash_job(argc, argv)) {
        // The job's result is not kept: it did not succeed.
        code = APP_EXIT_FLASH_FAILED;
    }
    job_guard_finish();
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
