/*
 * Reads an image file whole into memory and turns it into an Image of RGB8 pixels. The first two
 * bytes choose the path: "P6" leads to the PPM header parser, anything else must be exactly the
 * raw square that fixed_side asks for. In both cases the byte count has to match the size to the
 * byte before an Image is returned. Errors name the path and leave through fail.
 */
#include "engine/vision/read_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engine/core/error.h"

namespace nerrin {
namespace {

bool c_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Field values above this are refused while they are being read, so a long
// run of digits can never overflow.
constexpr std::uint64_t kMaxField = 65536;

// Skips white space and '#' comments, then reads one decimal number. pos is left on the first byte
// after the last digit, so successive calls read successive fields and the caller can check what
// follows the last one.
std::uint64_t ppm_field(const std::vector<std::uint8_t>& bytes, std::size_t& pos, const std::string& path) {
  while (pos < bytes.size()) {
    if (bytes[pos] == '#') {
      while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
    } else if (c_space(bytes[pos])) {
      ++pos;
    } else {
      break;
    }
  }
  if (pos >= bytes.size() || bytes[pos] < '0' || bytes[pos] > '9') fail("nerrin: " + path + ": malformed PPM header");
  std::uint64_t value = 0;
  while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
    value = value * 10 + (bytes[pos] - '0');
    if (value > kMaxField) fail("nerrin: " + path + ": PPM dimension too large");
    ++pos;
  }
  return value;
}

// The whole file, its size taken from the opened descriptor and capped
// before the buffer is allocated.
std::vector<std::uint8_t> read_capped(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("nerrin: cannot read image " + path);
  // Closes the descriptor on every way out, including an error raised by fail. It is set up after
  // the check on open, so it holds a valid descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // A directory can be opened read-only, so it is the S_ISREG test that refuses it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fail("nerrin: cannot read image " + path);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) fail("nerrin: " + path + ": image file is too large");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size fstat gave, for instance because it was truncated
    // meanwhile; that is an error, not a short image.
    if (n <= 0) fail("nerrin: cannot read image " + path);
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

Image read_image(const std::string& path, std::int32_t fixed_side) {
  std::vector<std::uint8_t> bytes = read_capped(path);
  Image image;
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '6') {
    std::size_t pos = 2;
    std::uint64_t width = ppm_field(bytes, pos, path);
    std::uint64_t height = ppm_field(bytes, pos, path);
    std::uint64_t maxval = ppm_field(bytes, pos, path);
    if (maxval != 255) fail("nerrin: " + path + ": only 8-bit PPM (maxval 255) is supported");
    // Exactly one white-space byte separates maxval from the pixels, and pos stands on it here.
    // The next byte is already pixel data, even if it looks like white space.
    if (pos >= bytes.size() || !c_space(bytes[pos])) fail("nerrin: " + path + ": malformed PPM header");
    // Each side is at most 65536, so the product fits easily in 64 bits. For "P6 2 1 255\n" pos is
    // 10, and the file must have 10 + 1 + 2 * 1 * 3 = 17 bytes.
    if (width == 0 || height == 0 || bytes.size() != pos + 1 + width * height * 3) {
      fail("nerrin: " + path + ": PPM pixel data does not match its size");
    }
    image.width = static_cast<std::int32_t>(width);
    image.height = static_cast<std::int32_t>(height);
    image.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 1), bytes.end());
    return image;
  }
  if (fixed_side < 1) fail("nerrin: " + path + " is not a PPM (P6) image; this model's images vary in size");
  std::uint64_t side = static_cast<std::uint64_t>(fixed_side);
  // Computed in 64 bits, since the square of a large int32 side would not fit in 32.
  std::uint64_t expected = side * side * 3;
  if (bytes.size() != expected) {
    std::string s = std::to_string(fixed_side);
    fail("nerrin: " + path + " is not a " + s + "x" + s + " RGB8 image (" + std::to_string(expected) +
         " bytes) or a PPM");
  }
  image.width = fixed_side;
  image.height = fixed_side;
  image.bytes = std::move(bytes);
  return image;
}

}  // namespace nerrin
