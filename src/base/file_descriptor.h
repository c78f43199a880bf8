#pragma once

#include <utility>

namespace quarvane {

// The one owner of an open descriptor (a file, socket, pipe or eventfd), which closes it when it goes.
// A close is never repeated: Linux frees the descriptor even when close reports EINTR, and a second
// close could take one that another thread has just been given.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

    // Gives the descriptor up without closing it; the owner is empty afterwards.
    int release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the descriptor held, if any, and owns `fd` from then on.
    void reset(int fd = -1) noexcept;
    // Closes now, for a caller that must know whether the close failed: 0, or its errno value. The
    // owner is empty afterwards either way.
    int close() noexcept;

  private:
    int m_fd = -1;
};

} // namespace quarvane
