/*
 * Checks descriptor ownership and writeAll() against real descriptors from /dev/null and a pipe.
 */
#include "platform/posix/unique_fd.h"

#include <fcntl.h>
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolvane::posix {
namespace {

// F_GETFD fails on a number that is not open and changes nothing on one that is.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnDestructionAndMove) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    // Reading `first` after the move is deliberate: release() left it at -1, so only `second`
    // closes the descriptor at the end of the block.
    EXPECT_FALSE(first.valid());
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFdTest, WriteAllWritesEveryByteThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  writeAll(writer.get(), bytes);
  std::uint8_t back[5] = {};
  // Five bytes fit in the pipe's buffer, so writing and then reading in one thread does not block.
  ASSERT_EQ(::read(reader.get(), back, sizeof back), 5);
  EXPECT_EQ(std::memcmp(back, bytes, 5), 0);
  // Writing to a descriptor opened read-only fails with EBADF, which must surface as an exception.
  UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_THROW(writeAll(readOnly.get(), bytes), std::system_error);
}

}  // namespace
}  // namespace tolvane::posix
