#include "port/file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FILE* file_open_read(const char* path)
{
    // A FIFO opened for reading waits in open until a writer comes, which may
    // be never; without blocking the open returns at once. Regular files do
    // not block either way.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The reads wait for the data of a writer that is there (a FIFO with no
    // writer reads as empty at once either way).
    const int flags = fcntl(fd, F_GETFL);
    FILE* file = flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}
