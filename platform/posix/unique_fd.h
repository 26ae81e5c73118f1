#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace tolvane::posix {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports the close error, if any (0 on success).
  int close();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes and EINTR; throws std::system_error.
void writeAll(int fd, std::span<const std::uint8_t> bytes);
// Throws std::system_error carrying `code` (an errno value).
[[noreturn]] void throwErrno(int code, const char* what);

}  // namespace tolvane::posix
