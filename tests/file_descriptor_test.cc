/*
 * Tests the owning FileDescriptor wrapper on the ends of a real pipe: a move hands the descriptor
 * on and empties its source, destruction or reset closes it once, release gives it up without
 * closing, and close returns the system's errno.
 */
#include "base/file_descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace quarvane {
namespace {

bool is_open(int fd) {
    // F_GETFD fails with -1 on a number that is not an open descriptor, so this tells whether the
    // descriptor is still in use.
    return ::fcntl(fd, F_GETFD) != -1;
}

// Both ends of a new pipe, each with its owner.
std::pair<FileDescriptor, FileDescriptor> make_pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return {FileDescriptor{ends[0]}, FileDescriptor{ends[1]}};
}

TEST(FileDescriptor, ClosesWhatItOwnsOnceAndHandsItOnWhole) {
    auto [read_end, write_end] = make_pipe();
    int const fd = read_end.get();
    {
        FileDescriptor moved{std::move(read_end)};
        EXPECT_FALSE(read_end);
        EXPECT_EQ(moved.get(), fd);
        FileDescriptor assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved);
        EXPECT_EQ(assigned.get(), fd);
        EXPECT_TRUE(is_open(fd));
    }
    // Only the end of the scope closed it: the moved-from objects owned nothing.
    EXPECT_FALSE(is_open(fd));

    int const kept = write_end.release();
    EXPECT_FALSE(write_end);
    EXPECT_TRUE(is_open(kept));
    write_end.reset(kept);
    // Resetting to the descriptor already held keeps it open instead of closing it and then
    // holding a closed number.
    write_end.reset(kept);
    EXPECT_TRUE(is_open(kept));
    write_end.reset();
    EXPECT_FALSE(is_open(kept));
}

TEST(FileDescriptor, CloseReportsTheSystemsFailure) {
    auto [read_end, write_end] = make_pipe();
    int const fd = read_end.get();
    EXPECT_EQ(read_end.close(), 0);
    EXPECT_FALSE(read_end);
    EXPECT_FALSE(is_open(fd));
    // A second close on an empty wrapper answers 0 rather than an error.
    EXPECT_EQ(read_end.close(), 0);

    // A descriptor that something else closed already.
    int const other = write_end.get();
    ASSERT_EQ(::close(other), 0);
    // The errno of the failing close is returned, and the wrapper gives up the number all the
    // same.
    EXPECT_EQ(write_end.close(), EBADF);
    EXPECT_FALSE(write_end);
}

} // namespace
} // namespace quarvane
