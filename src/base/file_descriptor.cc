/*
 * Closing side of FileDescriptor: reset never closes the descriptor it is handed, even one already
 * held, and close returns errno.
 */
#include "base/file_descriptor.h"

#include <cerrno>
#include <unistd.h>

namespace quarvane {

void FileDescriptor::reset(int fd) noexcept {
    int const old = std::exchange(m_fd, fd);
    if (old >= 0 && old != fd)
        ::close(old);
}

int FileDescriptor::close() noexcept {
    int const fd = release();
    if (fd < 0 || ::close(fd) == 0)
        return 0;
    return errno;
}

} // namespace quarvane
