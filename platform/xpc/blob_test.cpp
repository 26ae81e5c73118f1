/*
 * Checks where a blob's bytes live as well as what they are: address comparisons tell a move or a
 * shared mapping from a copy. Real system calls on the sealed memory file show that it refuses
 * changes.
 */
#include "platform/xpc/blob.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace tolvane::xpc {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The cast keeps the low byte: index 0 gives 3, 1 gives 10 and 37 gives 262 - 256 = 6.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(BlobTest, AVectorGoesInAndComesOutWithoutACopy) {
  std::vector<std::uint8_t> bytes = pattern(1000);
  // Taken before the move, so equal addresses later prove that the same allocation changed hands.
  const std::uint8_t* where = bytes.data();
  Blob blob = std::move(bytes);
  EXPECT_EQ(blob.data(), where);
  EXPECT_EQ(blob.sealedDescriptor(), -1);
  std::vector<std::uint8_t> back = std::move(blob);
  EXPECT_EQ(back.data(), where);
  EXPECT_EQ(back, pattern(1000));
}

TEST(BlobTest, ASealedCopyIsSharedByCopiesAndConvertsToAVectorByCopying) {
  const std::vector<std::uint8_t> bytes = pattern(3 << 20);
  Blob sealed = Blob::sealedCopy(bytes);
  ASSERT_GE(sealed.sealedDescriptor(), 0);
  EXPECT_EQ(sealed, bytes);
  const int seals = ::fcntl(sealed.sealedDescriptor(), F_GET_SEALS);
  EXPECT_EQ(seals & static_cast<int>(kBlobSeals), static_cast<int>(kBlobSeals));
  // The memory file refuses every change, so the mapping cannot go stale.
  EXPECT_EQ(::ftruncate(sealed.sealedDescriptor(), 10), -1);
  EXPECT_EQ(::pwrite(sealed.sealedDescriptor(), "x", 1, 0), -1);

  Blob copy = sealed;
  EXPECT_EQ(copy.data(), sealed.data()) << "a copy shares the mapping";
  std::vector<std::uint8_t> out = std::move(copy);
  EXPECT_EQ(out, bytes);
  // A vector cannot take over mapped bytes, so even a moved-from blob has them copied.
  EXPECT_NE(out.data(), sealed.data());
  EXPECT_EQ(sealed, bytes) << "the original still maps its bytes";
}

TEST(BlobTest, AnAdoptedBufferKeepsItsBytesAndEmptyBlobsCompareEqual) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(5);
  std::memcpy(buffer.get(), "hello", 5);
  const Blob blob = Blob::adopt(std::move(buffer), 5);
  EXPECT_EQ(std::string(blob.begin(), blob.end()), "hello");
  EXPECT_EQ(blob, Blob({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(Blob(), Blob(std::vector<std::uint8_t>{}));
  // A null buffer is accepted with size 0, as adopt() returns before using it.
  EXPECT_EQ(Blob::adopt(nullptr, 0), Blob());
  EXPECT_EQ(Blob::sealedCopy({}).sealedDescriptor(), -1);
}

}  // namespace
}  // namespace tolvane::xpc
