/*
 * Generates, parses and prints 16-byte identifiers. random() fills the bytes from the kernel and
 * then fixes the version and variant bits, while parse() takes the bits as they come, of whatever
 * version. Both print functions share format() and differ only in the digit table.
 */
#include "platform/posix/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tolvane {
namespace {

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Separators go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  Uuid uuid;
  std::size_t filled = 0;
  while (filled < uuid.bytes_.size()) {
    // getrandom may be interrupted or return fewer bytes than asked, so each round asks only for
    // the rest.
    ssize_t n = ::getrandom(uuid.bytes_.data() + filled, uuid.bytes_.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 becomes 4: 0xff turns into 0x4f.
  uuid.bytes_[6] = static_cast<std::uint8_t>((uuid.bytes_[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10: 0xff turns into 0xbf and 0x00 into 0x80.
  uuid.bytes_[8] = static_cast<std::uint8_t>((uuid.bytes_[8] & 0x3f) | 0x80);
  return uuid;
}

Uuid Uuid::parse(const std::string& text) {
  if (text.size() != 36) throw std::invalid_argument("UUID text must have 36 characters");
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') throw std::invalid_argument("UUID text has a misplaced separator");
      ++i;
      continue;
    }
    int high = hexValue(text[i]);
    // Stays inside the text: each group has an even number of digits, so a pair starts at 34 at
    // the latest, and the 32 digits fill exactly 16 bytes.
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("UUID text has a non-hexadecimal digit");
    uuid.bytes_[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

std::string Uuid::uppercase() const { return format(bytes_, "0123456789ABCDEF"); }
std::string Uuid::lowercase() const { return format(bytes_, "0123456789abcdef"); }

}  // namespace tolvane
