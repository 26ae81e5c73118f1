// Audio files for the audio tests, written here or made by the espeak-ng,
// sox and ffmpeg commands, and read back by the ffmpeg command (never by the
// code under test).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::audio::testing {

// A sine of `seconds` at `rate`, RMS `rmsDbfs` (peak = RMS x sqrt 2).
std::vector<float> sine(double seconds, int rate, double hz, double rmsDbfs);

// 16-bit PCM WAV of interleaved `samples`; `declaredDataBytes` overrides the
// data chunk's stated length (a header that lies).
void writeWav(const std::filesystem::path& file, const std::vector<float>& samples, int rate, int channels = 1,
              std::optional<std::uint32_t> declaredDataBytes = std::nullopt);

// A FLAC file that is only its header: STREAMINFO stating `totalSamples`, no frame.
void writeFlacHeader(const std::filesystem::path& file, int rate, int channels, std::uint64_t totalSamples);

// Runs a shell command; true when it exits 0. Its output goes to `output` when given.
bool run(const std::string& command, std::string* output = nullptr);

// `text` spoken by espeak-ng into a WAV file (its female US voice, 130 words a minute).
void speak(const std::string& text, const std::filesystem::path& wav);

// The file decoded by the ffmpeg command to mono float samples at `rate`.
std::vector<float> decodedByFFmpeg(const std::filesystem::path& file, int rate);

// The integrated loudness (LUFS) ffmpeg's ebur128 filter measures.
double loudnessByFFmpeg(const std::filesystem::path& file);

// The true peak (dBTP) ffmpeg's ebur128 filter measures.
double truePeakByFFmpeg(const std::filesystem::path& file);

// RMS in dBFS of samples [from, to).
double rmsDb(const std::vector<float>& samples, std::size_t from, std::size_t to);

// Word error rate of `hypothesis` against `reference` (lower-cased words,
// punctuation dropped): the word-level edit distance over the reference's length.
double wordErrorRate(const std::string& reference, const std::string& hypothesis);

}  // namespace tolvane::audio::testing
