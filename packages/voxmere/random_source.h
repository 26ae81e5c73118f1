// Random numbers of the speech vocoder's excitation: uniform draws of 24 bits
// and standard normal draws (Box-Muller) built on them. The system source
// reads the operating system's randomness in large blocks, so a long
// utterance costs a few reads rather than one per sample; tests inject a
// seeded source for repeatable output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvane::voxmere {

class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // 24 uniformly random bits, as an integer below 2^24.
  virtual std::uint32_t bits24() = 0;

  // In [0, 1): bits24() x 2^-24. Both draws may be replaced, e.g. by a
  // source without randomness for comparing with a noiseless export.
  virtual float uniform();
  // cos(u2 x 6.283185) x sqrt(-2 ln max(u1, smallest positive float)), u1
  // drawn first.
  virtual float standardNormal();
  void fillStandardNormal(std::span<float> out);
};

// The operating system's random source (getrandom), unseeded, read 64 KiB at
// a time. Throws std::system_error when the kernel gives no randomness.
class SystemRandomSource final : public RandomSource {
 public:
  std::uint32_t bits24() override;

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024 - (64 * 1024) % 3;  // whole draws only
  void refill();
  std::array<std::uint8_t, kBlockBytes> block_{};
  std::size_t next_ = kBlockBytes;
};

// A repeatable stream (SplitMix64) for tests.
class SeededRandomSource final : public RandomSource {
 public:
  explicit SeededRandomSource(std::uint64_t seed) : state_(seed) {}
  std::uint32_t bits24() override;

 private:
  std::uint64_t state_;
};

}  // namespace tolvane::voxmere
