#include "app/Runners/media_runner_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Networking/artifact_upload.h"
#include "app/Runners/runner_error.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/sha256.h"
#include "platform/json/base64.h"
#include "platform/posix/unique_fd.h"

namespace tolvane::MediaRunnerIO {
namespace {

[[noreturn]] void tooLarge(std::uint64_t size) {
  throw RunnerError::executionFailed("Result is " + std::to_string(size) +
                                     " bytes \u2014 exceeds the inline cap and the task carries no result_put_url");
}

// The whole file read from one descriptor, or the self-test's digest of it.
std::string readAll(int fd, std::uint64_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "result file");
    if (n == 0) tooLarge(0);  // shrank while read
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string digestOf(int fd) {
  crypto::Sha256 hash;
  std::string chunk(1 << 20, '\0');
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "result file");
    if (n == 0) break;
    hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  const crypto::Sha256Digest digest = hash.finish();
  return crypto::toHex(digest);
}

}  // namespace

asio::awaitable<Delivery> deliverFile(std::filesystem::path file, std::string contentType, TaskAssignment task,
                                      std::filesystem::path scratch) {
  if (task.resultPutURL && !task.resultPutURL->empty()) {
    asio::awaitable<std::string> put = ArtifactUpload::put(file.string(), contentType, *task.resultPutURL, scratch);
    std::string uri = co_await std::move(put);
    co_return Uploaded{std::move(uri)};
  }
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) tooLarge(0);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size <= kInlineFileMaxBytes) co_return Inline{json::base64Encode(readAll(fd.get(), size))};
  if (task.id.starts_with("selftest-")) co_return SelfTest{size, digestOf(fd.get())};
  tooLarge(size);
}

void merge(const Delivery& delivery, json::Json& object, const std::string& b64Key, const std::string& uriKey) {
  if (const auto* uploaded = std::get_if<Uploaded>(&delivery)) {
    object[uriKey] = uploaded->uri;
  } else if (const auto* inlined = std::get_if<Inline>(&delivery)) {
    object[b64Key] = inlined->base64;
  } else {
    const auto& selfTest = std::get<SelfTest>(delivery);
    object["output_bytes"] = selfTest.bytes;
    object["output_sha256"] = selfTest.sha256;
    object["note"] = "selftest run \u2014 output not uploaded";
  }
}

void copyServiceFile(int source, const std::filesystem::path& target, std::int64_t expected,
                     const std::function<void()>& mismatch) {
  constexpr std::size_t kChunkBytes = 1'048'576;
  posix::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw std::system_error(errno, std::generic_category(), "result copy");
  if (::lseek(source, 0, SEEK_SET) < 0) throw std::system_error(errno, std::generic_category(), "result");
  std::vector<std::uint8_t> chunk(kChunkBytes);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(source, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "result");
    if (n == 0) break;
    total += n;
    if (total > expected) mismatch();
    posix::writeAll(out.get(), crypto::ByteView(chunk.data(), static_cast<std::size_t>(n)));
  }
  if (total != expected) mismatch();
  if (out.close() != 0) throw std::system_error(errno, std::generic_category(), "result copy");
}

}  // namespace tolvane::MediaRunnerIO
