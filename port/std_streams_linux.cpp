#include "port/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool std_streams_complete()
{
    // Descriptors 0, 1 and 2 in order: open gives the lowest free number, so
    // the null device lands on the closed one.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) return false;
        if (opened != fd) {
            // Only when something else took the number meanwhile.
            const bool moved = dup2(opened, fd) == fd;
            close(opened);
            if (!moved) return false;
        }
    }
    return true;
}
