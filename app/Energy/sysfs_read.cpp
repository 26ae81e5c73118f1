/*
 * Reads a kernel attribute with a single read into a fixed buffer and, for numbers, parses its
 * first line strictly.
 */
#include "app/Energy/sysfs_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "platform/posix/unique_fd.h"

namespace tolvane::sysfs {

std::optional<std::string> readLine(const std::filesystem::path& file) {
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::array<char, 4096> buffer{};
  ssize_t got;
  do {
    got = ::read(fd.get(), buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  // An empty file is not a failure here: it gives an empty string, which readInteger() then
  // rejects.
  if (got < 0) return std::nullopt;
  std::string text(buffer.data(), static_cast<std::size_t>(got));
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

std::optional<std::int64_t> readInteger(const std::filesystem::path& file) {
  const auto line = readLine(file);
  if (!line || line->empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(line->data(), line->data() + line->size(), value);
  // The whole line must be digits with an optional minus sign, so "12 W" gives nothing instead of
  // 12.
  if (error != std::errc() || end != line->data() + line->size()) return std::nullopt;
  return value;
}

}  // namespace tolvane::sysfs
