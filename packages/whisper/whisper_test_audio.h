// Test only: audio files written through FFmpeg's muxers and encoders, and
// WAV files written byte by byte where a test needs a header that lies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::whisper::test_audio {

// `interleaved` holds frames x channels float samples in [-1, 1].
// container "wav" writes 16-bit PCM; "ogg" writes Opus (sampleRate 48000);
// "mp4" writes AAC in an M4A file.
void writeAudioFile(const std::filesystem::path& file, const std::string& container, int sampleRate, int channels,
                    const std::vector<float>& interleaved);

// A 16-bit PCM WAV header whose format and data sizes say what the caller
// wants, followed by `dataBytes` bytes of silence actually written.
void writeWavHeader(const std::filesystem::path& file, int sampleRate, int channels, std::uint32_t statedDataBytes,
                    std::uint32_t dataBytes);

// A 16-bit AIFF file whose COMM chunk states `statedFrames` sample frames,
// followed by `dataFrames` frames of silence actually written.
void writeAiffHeader(const std::filesystem::path& file, int sampleRate, int channels, std::uint32_t statedFrames,
                     std::uint32_t dataFrames);

// A sine tone of `seconds` at `hz`, the same in every channel.
std::vector<float> tone(double seconds, int sampleRate, int channels, double hz, float amplitude = 0.5f);

}  // namespace tolvane::whisper::test_audio
