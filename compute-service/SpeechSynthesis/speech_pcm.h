// 16-bit mono WAV at 24 kHz from the speech network's float samples.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tolvane {

struct SpeechPCM {
  static constexpr int kSampleRate = 24'000;
  static constexpr std::size_t kHeaderBytes = 44;
  static constexpr std::size_t kMaximumSamples = 2'880'000;  // 120 s
  static constexpr float kMaximumMagnitude = 1.05f;

  // A 44-byte RIFF/WAVE header (PCM, 1 channel, 24 kHz, 16 bits) and each
  // sample clamped to -1...1, times 32767, rounded, little-endian. No
  // samples, more than kMaximumSamples, a non-finite sample or one beyond
  // +-1.05 raise XPCMLXSpeechContractError outputTooLarge.
  static std::string wav(std::span<const float> samples);

  // The pieces of a WAV file written in parts: the header for `sampleCount`
  // samples (at most 2^31 - 1), and samples as 16-bit PCM (a non-finite
  // sample or one beyond +-1.05 raises outputTooLarge).
  static std::string header(std::size_t sampleCount);
  static std::string pcm(std::span<const float> samples);
};

}  // namespace tolvane
