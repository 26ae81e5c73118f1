/*
 * Turns 24-bit integers from a source into uniform and normal floats, and supplies two such
 * sources: one over a block of kernel randomness, one computed from a seed.
 */
#include "packages/voxmere/random_source.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

namespace tolvane::voxmere {

// 24 bits fit a float's precision exactly, so the largest draw stays below 1 instead of rounding
// up to it.
float RandomSource::uniform() { return static_cast<float>(bits24()) * 0x1p-24f; }

float RandomSource::standardNormal() {
  const float u1 = uniform();
  const float u2 = uniform();
  constexpr float kTwoPi = 6.283185f;
  // A u1 of 0 would give an infinite logarithm; the floor limits the root to about 14.4.
  return std::cos(u2 * kTwoPi) * std::sqrt(-2.0f * std::log(std::max(u1, std::numeric_limits<float>::denorm_min())));
}

void RandomSource::fillStandardNormal(std::span<float> out) {
  for (float& value : out) value = standardNormal();
}

void SystemRandomSource::refill() {
  std::size_t filled = 0;
  while (filled < block_.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop.
    const ssize_t n = ::getrandom(block_.data() + filled, block_.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  next_ = 0;
}

std::uint32_t SystemRandomSource::bits24() {
  // `next_` starts at the block's end, so the first draw fills it.
  if (next_ + 3 > block_.size()) refill();
  const std::uint8_t* b = block_.data() + next_;
  next_ += 3;
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 | static_cast<std::uint32_t>(b[2]) << 16;
}

std::uint32_t SeededRandomSource::bits24() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<std::uint32_t>(z >> 40);
}

}  // namespace tolvane::voxmere
