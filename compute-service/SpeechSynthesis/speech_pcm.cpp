/*
 * Converts float samples to 16-bit little-endian PCM behind a WAV header; wav checks the sample
 * count and joins the results of header and pcm, which a caller can also use on their own.
 */
#include "compute-service/SpeechSynthesis/speech_pcm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/Execution/mlx_speech_contract.h"
#include "compute-service/SpeechSynthesis/wav_header.h"

namespace tolvane {
namespace {

void putLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::string SpeechPCM::wav(std::span<const float> samples) {
  if (samples.empty() || samples.size() > kMaximumSamples)
    contracts::raise(XPCMLXSpeechContractError::outputTooLarge);
  std::string out = header(samples.size());
  out += pcm(samples);
  return out;
}

std::string SpeechPCM::header(std::size_t sampleCount) {
  return monoPCM16WavHeader(kSampleRate, static_cast<std::uint32_t>(sampleCount * 2));
}

std::string SpeechPCM::pcm(std::span<const float> samples) {
  // The whole span is checked before a byte is produced. NaN has to be caught here, because clamp
  // would let it through to lround.
  for (const float sample : samples)
    if (!std::isfinite(sample) || std::fabs(sample) > kMaximumMagnitude)
      contracts::raise(XPCMLXSpeechContractError::outputTooLarge);
  std::string out;
  out.reserve(samples.size() * 2);
  for (const float sample : samples) {
    // Samples between 1 and 1.05 in magnitude clip to full scale. 0.5 gives 16383.5, which lround
    // takes to 16384.
    const auto value = static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
    putLittleEndian(out, static_cast<std::uint16_t>(value), 2);
  }
  return out;
}

}  // namespace tolvane
