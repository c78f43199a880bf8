#include "base/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvane {

int open_regular_file(char const* path) {
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    // What was opened is checked, not the name, which may be replaced in between.
    struct stat status {};
    int error_number = 0;
    if (::fstat(fd, &status) != 0)
        error_number = errno;
    else if (S_ISDIR(status.st_mode))
        error_number = EISDIR;
    else if (!S_ISREG(status.st_mode))
        error_number = ENXIO;
    else if (int const flags = ::fcntl(fd, F_GETFL);
             flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        error_number = errno;
    if (error_number != 0) {
        ::close(fd);
        errno = error_number;
        return -1;
    }
    return fd;
}

} // namespace quarvane
