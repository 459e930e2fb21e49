// Loaded with LD_PRELOAD into a built program that a test runs: it takes the
// place of the C library's port-access calls. Every ioperm and iopl, and every
// open of the port device ("/dev/port", or character device 1:4 by any path),
// is refused and written as one line to the file named by
// F5937_PORT_PROBE_LOG. A program run with it never gains port access, and the
// test sees each attempt. Its first line, "loaded", shows that it was in the
// program at all.
//
// The machine's run lock is never taken by a test: an open of
// /run/lock/flash5937.lock goes to the file named by F5937_PORT_PROBE_LOCK
// instead (and is written to the log as "lock"), and is refused when that is
// not set. F5937_PORT_PROBE_PAUSE_MS makes each refused port access take that
// long, as a run busy with its chip would hold the lock.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#define PORT_DEVICE_MAJOR 1
#define PORT_DEVICE_MINOR 4

static void record(const char* format, ...)
{
    const char* log = getenv("F5937_PORT_PROBE_LOG");
    if (log == NULL) return;
    // The real open: the log is never the port device.
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length > 0) (void)!write(fd, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    close(fd);
}

__attribute__((constructor)) static void announce(void) { record("loaded\n"); }

static int is_port_device(int directory, const char* path)
{
    struct stat info;
    if (path == NULL) return 0;
    // By its name too: on a machine without the device the attempt still counts.
    if (strcmp(path, "/dev/port") == 0) return 1;
    if (fstatat(directory, path, &info, 0) != 0) return 0;
    return S_ISCHR(info.st_mode) && major(info.st_rdev) == PORT_DEVICE_MAJOR &&
           minor(info.st_rdev) == PORT_DEVICE_MINOR;
}

#define RUN_LOCK_PATH "/run/lock/flash5937.lock"

static void pause_as_asked(void)
{
    const char* text = getenv("F5937_PORT_PROBE_PAUSE_MS");
    const long ms = text != NULL ? strtol(text, NULL, 10) : 0;
    if (ms <= 0) return;
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static int refuse_open(const char* path)
{
    record("open %s\n", path);
    pause_as_asked();
    errno = EACCES;
    return -1;
}

// The path to open in place of path: the test's lock file for the machine's
// run lock, NULL when there is none (the open is then refused).
static const char* redirected(const char* path)
{
    if (path == NULL || strcmp(path, RUN_LOCK_PATH) != 0) return path;
    const char* test_lock = getenv("F5937_PORT_PROBE_LOCK");
    record("lock %s\n", test_lock != NULL ? test_lock : "(refused: F5937_PORT_PROBE_LOCK not set)");
    return test_lock;
}

int ioperm(unsigned long from, unsigned long count, int turn_on)
{
    record("ioperm 0x%lx %lu %d\n", from, count, turn_on);
    pause_as_asked();
    errno = EPERM;
    return -1;
}

int iopl(int level)
{
    record("iopl %d\n", level);
    pause_as_asked();
    errno = EPERM;
    return -1;
}

// The open family: the port device is refused, anything else is opened.
#define MODE_OF(flags, mode)                                                                                           \
    do {                                                                                                               \
        if ((flags) & (O_CREAT | O_TMPFILE)) {                                                                         \
            va_list arguments;                                                                                         \
            va_start(arguments, flags);                                                                                \
            mode = va_arg(arguments, mode_t);                                                                          \
            va_end(arguments);                                                                                         \
        }                                                                                                              \
    } while (0)

#define OPEN_AT(name)                                                                                                  \
    int name(int directory, const char* path, int flags, ...)                                                          \
    {                                                                                                                  \
        mode_t mode = 0;                                                                                               \
        MODE_OF(flags, mode);                                                                                          \
        if (is_port_device(directory, path)) return refuse_open(path);                                                 \
        path = redirected(path);                                                                                       \
        if (path == NULL) return refuse_open(RUN_LOCK_PATH);                                                           \
        int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name);        \
        return real(directory, path, flags, mode);                                                                     \
    }

#define OPEN(name)                                                                                                     \
    int name(const char* path, int flags, ...)                                                                         \
    {                                                                                                                  \
        mode_t mode = 0;                                                                                               \
        MODE_OF(flags, mode);                                                                                          \
        if (is_port_device(AT_FDCWD, path)) return refuse_open(path);                                                  \
        path = redirected(path);                                                                                       \
        if (path == NULL) return refuse_open(RUN_LOCK_PATH);                                                           \
        int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);                  \
        return real(path, flags, mode);                                                                                \
    }

#define FOPEN(name)                                                                                                    \
    FILE* name(const char* path, const char* how)                                                                      \
    {                                                                                                                  \
        if (is_port_device(AT_FDCWD, path)) {                                                                          \
            (void)refuse_open(path);                                                                                   \
            return NULL;                                                                                               \
        }                                                                                                              \
        FILE* (*real)(const char*, const char*) = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, #name);      \
        return real(path, how);                                                                                        \
    }

OPEN(open)
OPEN(open64)
OPEN_AT(openat)
OPEN_AT(openat64)
FOPEN(fopen)
FOPEN(fopen64)

// The checked forms that fortified builds call.
int __open_2(const char* path, int flags)
{
    return open(path, flags);
}
int __open64_2(const char* path, int flags)
{
    return open64(path, flags);
}
int __openat_2(int directory, const char* path, int flags)
{
    return openat(directory, path, flags);
}
int __openat64_2(int directory, const char* path, int flags)
{
    return openat64(directory, path, flags);
}
