// The run lock on Linux: an exclusive flock on a file in /run/lock, which
// the system empties at boot. The descriptor stays open until the process
// ends, and the lock with it, however the process ends.
//
// /run/lock is writable by every user, so the file found there may have been
// put there by anyone. It is opened without following a symbolic link and
// without blocking, and used only when it is a regular file with one name:
// truncating anything else could damage another file. What the holder wrote
// into it is only believed when a process of that ID and name is running.
#include "port/run_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/console.h"

namespace {

constexpr mode_t LOCK_FILE_MODE = 0644;
constexpr int LOCK_OPEN_FLAGS = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// A program name as the lock file and /proc/PID/comm hold it: the kernel
// keeps 15 characters of it.
constexpr size_t PROGRAM_NAME_SIZE = 16;
constexpr size_t HOLDER_TEXT_SIZE = 64;

// The process's lock; open until the process ends.
int held_fd = -1;

void refuse(const char* program, const char* path, const char* reason)
{
    err_printf("%s: cannot take the chip lock %s: %s; nothing was done\n", program, path, reason);
}

// Opens the lock file, making it when it is missing. An existing file is
// opened without O_CREAT: in a sticky folder, an O_CREAT open of another
// user's file is refused even to root where the system protects such files.
int open_lock_file(const char* path, bool& made)
{
    made = false;
    int fd = open(path, LOCK_OPEN_FLAGS);
    // A user who may not write the file (root made it) still takes the lock
    // through a read-only descriptor, and then learns what the run itself
    // needs (port access needs root) rather than a refused lock file.
    if (fd < 0 && errno == EACCES) fd = open(path, (LOCK_OPEN_FLAGS & ~O_RDWR) | O_RDONLY);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open(path, LOCK_OPEN_FLAGS | O_CREAT | O_EXCL, LOCK_FILE_MODE);
    if (fd >= 0) {
        made = true;
        return fd;
    }
    // Made by another run in between.
    return errno == EEXIST ? open(path, LOCK_OPEN_FLAGS) : -1;
}

// Keeps the characters of a program name that cannot disturb a terminal.
void keep_name_characters(char* name)
{
    for (char* c = name; *c != '\0'; ++c) {
        if (!isalnum(static_cast<unsigned char>(*c)) && strchr("._+-", *c) == nullptr) *c = '_';
    }
}

// True when process pid runs under the name name (its first 15 characters).
bool process_runs_as(long pid, const char* name)
{
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    char comm_path[64];
    snprintf(comm_path, sizeof comm_path, "/proc/%ld/comm", pid);
    FILE* comm = fopen(comm_path, "re");
    if (comm == nullptr) return false;
    char comm_name[PROGRAM_NAME_SIZE + 2] = "";
    const bool read = fgets(comm_name, sizeof comm_name, comm) != nullptr;
    fclose(comm);
    if (!read) return false;
    comm_name[strcspn(comm_name, "\n")] = '\0';
    return strncmp(comm_name, name, PROGRAM_NAME_SIZE - 1) == 0;
}

// "process PID (NAME)" from what the holder wrote, when that process is
// running under that name; "another process" otherwise (it has not written
// yet, or the file still names a run that has ended).
void describe_holder(int fd, char* text, size_t size)
{
    snprintf(text, size, "another process");
    char written[HOLDER_TEXT_SIZE] = "";
    const ssize_t n = pread(fd, written, sizeof written - 1, 0);
    if (n <= 0) return;
    written[n] = '\0';
    char* end = nullptr;
    const long pid = strtol(written, &end, 10);
    if (pid <= 0 || end == written || *end != ' ') return;
    char name[PROGRAM_NAME_SIZE] = "";
    snprintf(name, sizeof name, "%.*s", static_cast<int>(strcspn(end + 1, "\n")), end + 1);
    keep_name_characters(name);
    if (name[0] == '\0' || !process_runs_as(pid, name)) return;
    snprintf(text, size, "process %ld (%s)", pid, name);
}

} // namespace

bool run_lock_take(const char* name, const char* program)
{
    bool made = false;
    const int fd = open_lock_file(name, made);
    if (fd < 0) {
        refuse(program, name, errno == ELOOP ? "it is a symbolic link" : strerror(errno));
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        refuse(program, name, "it is not a regular file with a single name");
        close(fd);
        return false;
    }
    // The mode asked for at creation is cut by the umask.
    if (made) (void)fchmod(fd, LOCK_FILE_MODE);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            char holder[HOLDER_TEXT_SIZE + PROGRAM_NAME_SIZE];
            describe_holder(fd, holder, sizeof holder);
            err_printf("%s: the chip lock %s is in use by %s; nothing was done\n", program, name, holder);
        } else {
            refuse(program, name, strerror(errno));
        }
        close(fd);
        return false;
    }
    // Who holds it, for a run that finds it taken. The lock holds whether or
    // not this is written.
    char line[HOLDER_TEXT_SIZE];
    const int length = snprintf(line, sizeof line, "%ld %.15s\n", static_cast<long>(getpid()), program);
    if (ftruncate(fd, 0) == 0 && length > 0) (void)!pwrite(fd, line, static_cast<size_t>(length), 0);
    held_fd = fd;
    return true;
}
