/*
 * Opens the path without blocking, then inspects what was actually opened with fstat. For a
 * regular file it clears O_NONBLOCK so later reads block normally; any other kind is closed with a
 * chosen errno.
 */
#include "base/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvane {

FileDescriptor open_regular_file(char const* path) {
    FileDescriptor file{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    // A failed open returns the empty descriptor and leaves open's errno as it is.
    if (!file)
        return file;
    // What was opened is checked, not the name, which may be replaced in between.
    struct stat status {};
    int error_number = 0;
    if (::fstat(file.get(), &status) != 0)
        error_number = errno;
    else if (S_ISDIR(status.st_mode))
        error_number = EISDIR;
    else if (!S_ISREG(status.st_mode))
        error_number = ENXIO;
    else if (int const flags = ::fcntl(file.get(), F_GETFL);
             flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        error_number = errno;
    // The code is saved first and only set after the reset, so closing the descriptor cannot
    // overwrite it.
    if (error_number != 0) {
        file.reset();
        errno = error_number;
    }
    return file;
}

} // namespace quarvane
