#include "app/Runners/service_output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace tolvane::ServiceOutputFile {
namespace {

constexpr std::size_t kCopyChunkBytes = 1'048'576;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

RemoveOnExit::~RemoveOnExit() {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void copyExactly(int source, const std::filesystem::path& target, std::int64_t expected,
                 const std::function<void()>& mismatch) {
  posix::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) fail("service output copy");
  if (::lseek(source, 0, SEEK_SET) < 0) fail("service output");
  std::vector<std::uint8_t> chunk(kCopyChunkBytes);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(source, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("service output");
    if (n == 0) break;
    total += n;
    if (total > expected) mismatch();
    posix::writeAll(out.get(), std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
  }
  if (total != expected) mismatch();
  if (out.close() != 0) fail("service output copy");
}

}  // namespace tolvane::ServiceOutputFile
