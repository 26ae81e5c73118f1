// The 44-byte header of a mono 16-bit PCM WAV file, shared by the speech
// workers (Kokoro at 24 kHz, the system voices at 22,050 Hz). Header-only,
// so a worker outside this folder's array-library build can use it.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

inline std::string monoPCM16WavHeader(std::uint32_t sampleRate, std::uint32_t dataBytes) {
  std::string out;
  out.reserve(44);
  const auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  out += "RIFF";
  put(36 + dataBytes, 4);
  out += "WAVEfmt ";
  put(16, 4);              // fmt chunk size
  put(1, 2);               // PCM
  put(1, 2);               // channels
  put(sampleRate, 4);      // sample rate
  put(sampleRate * 2, 4);  // bytes per second
  put(2, 2);               // block alignment
  put(16, 2);              // bits per sample
  out += "data";
  put(dataBytes, 4);
  return out;
}

}  // namespace tolvane
