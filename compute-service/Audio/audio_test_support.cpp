/*
 * Generates test signals, writes them out as hand-built WAV or FLAC bytes, and turns what ffmpeg
 * decodes or prints back into numbers a test can compare. The helpers that need an external tool
 * go through run, with paths and spoken text quoted for the shell first. A signal typically passes
 * from sine to writeWav, and the file made from it later goes through decodedByFFmpeg to rmsDb, or
 * straight to one of the two meters. A failing tool makes those helpers throw, while run itself
 * only returns false. Calls share nothing but the files on disk.
 */
#include "compute-service/Audio/audio_test_support.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace tolvane::audio::testing {
namespace {

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// WAV fields are little-endian, so the low byte goes first whatever the host's byte order: 0x1234
// is written as 34 12.
void put16(std::ofstream& out, std::uint16_t v) { out.put(static_cast<char>(v & 0xFF)).put(static_cast<char>(v >> 8)); }
void put32(std::ofstream& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// An apostrophe counts as part of a word, so "It's late." gives "it's" and "late". The space added
// to the text flushes a last word that no punctuation follows.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

}  // namespace

std::vector<float> sine(double seconds, int rate, double hz, double rmsDbfs) {
  // The level is an RMS, so the peak is sqrt 2 higher: -30 dBFS gives 0.0316 x 1.414 = 0.0447.
  // Above about -3 dBFS the peak passes 1.0 and writeWav clips it.
  const double amplitude = std::pow(10.0, rmsDbfs / 20.0) * std::numbers::sqrt2;
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return samples;
}

void writeWav(const std::filesystem::path& file, const std::vector<float>& samples, int rate, int channels,
              std::optional<std::uint32_t> declaredDataBytes) {
  std::ofstream out(file, std::ios::binary);
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  const std::uint32_t declared = declaredDataBytes.value_or(bytes);
  out.write("RIFF", 4);
  // The RIFF size counts all that follows it: 4 bytes of "WAVE", 24 of format chunk and 8 of data
  // chunk header make 36, plus the data. It uses the declared length, so an overridden header
  // stays consistent with itself.
  put32(out, declared + 36);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, static_cast<std::uint32_t>(rate));
  put32(out, static_cast<std::uint32_t>(rate * channels * 2));
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  out.write("data", 4);
  put32(out, declared);
  // Clamping comes before scaling, so a sample beyond full scale saturates instead of wrapping
  // round to the other sign. The step through int16_t keeps the two's complement bits: -1 is
  // stored as FF FF.
  for (float s : samples) put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32'767.0f))));
}

void writeFlacHeader(const std::filesystem::path& file, int rate, int channels, std::uint64_t totalSamples) {
  std::string info;
  // Appends the lowest `count` bits of `value`, most significant first, because the header's
  // fields do not fall on byte boundaries.
  const auto bits = [&](std::uint64_t value, int count, std::vector<bool>& into) {
    for (int i = count - 1; i >= 0; --i) into.push_back(((value >> i) & 1) != 0);
  };
  std::vector<bool> b;
  bits(4'096, 16, b);  // minimum block size
  bits(4'096, 16, b);  // maximum block size
  bits(0, 24, b);      // frame sizes unknown
  bits(0, 24, b);
  bits(static_cast<std::uint64_t>(rate), 20, b);
  bits(static_cast<std::uint64_t>(channels - 1), 3, b);
  bits(15, 5, b);  // 16 bits per sample
  bits(totalSamples, 36, b);
  // The fields add up to 144 bits, a multiple of 8, so b[i + j] stays in range. They make 18
  // bytes, and the 16 of the MD5 bring the block to the 34 stated in its header. A field of
  // another width would break both.
  for (std::size_t i = 0; i < b.size(); i += 8) {
    std::uint8_t byte = 0;
    for (std::size_t j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>((byte << 1) | (b[i + j] ? 1 : 0));
    info.push_back(static_cast<char>(byte));
  }
  info.append(16, '\0');  // no MD5
  std::ofstream out(file, std::ios::binary);
  out.write("fLaC", 4);
  out.put(static_cast<char>(0x80)).put(0).put(0).put(34);  // the last metadata block: STREAMINFO, 34 bytes
  out.write(info.data(), static_cast<std::streamsize>(info.size()));
}

bool run(const std::string& command, std::string* output) {
  // ffmpeg reports its measurements on stderr, so both streams are joined into the one pipe that
  // is read.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  std::array<char, 4096> buffer{};
  std::string text;
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
  // The pipe is drained before it is closed, so a talkative command can finish writing and its own
  // exit status is what comes back. The output is handed over even when the command failed.
  const int status = ::pclose(pipe);
  if (output != nullptr) *output = std::move(text);
  return status == 0;
}

void speak(const std::string& text, const std::filesystem::path& wav) {
  if (!run("espeak-ng -v en-us+f2 -s 130 -w " + quoted(wav.string()) + " " + quoted(text)))
    throw std::runtime_error("espeak-ng could not speak the sentence");
}

std::vector<float> decodedByFFmpeg(const std::filesystem::path& file, int rate) {
  // The raw samples go beside the input with the suffix added to the full name, and -y overwrites
  // those of an earlier call.
  const std::filesystem::path raw = file.string() + ".f32";
  if (!run("ffmpeg -v error -y -i " + quoted(file.string()) + " -ac 1 -ar " + std::to_string(rate) + " -f f32le " +
           quoted(raw.string())))
    throw std::runtime_error("ffmpeg could not decode " + file.string());
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> samples;
  float value = 0;
  while (in.read(reinterpret_cast<char*>(&value), sizeof value)) samples.push_back(value);
  return samples;
}

double loudnessByFFmpeg(const std::filesystem::path& file) {
  std::string output;
  if (!run("ffmpeg -nostats -hide_banner -i " + quoted(file.string()) + " -af ebur128 -f null -", &output))
    throw std::runtime_error("ffmpeg could not measure " + file.string());
  // The summary's "I:         -16.0 LUFS" comes last.
  const auto at = output.rfind("I:");
  // The filter also logs running values with the same label, hence the search from the end. stod
  // skips the padding and stops at the unit.
  if (at == std::string::npos) throw std::runtime_error("no loudness in ffmpeg's output");
  return std::stod(output.substr(at + 2));
}

double truePeakByFFmpeg(const std::filesystem::path& file) {
  std::string output;
  if (!run("ffmpeg -nostats -hide_banner -i " + quoted(file.string()) + " -af ebur128=peak=true -f null -", &output))
    throw std::runtime_error("ffmpeg could not measure " + file.string());
  // The summary's "True peak:" section ends with "Peak:      -1.2 dBFS".
  const auto section = output.rfind("True peak:");
  // The search starts after the ten characters of the section title; a missing section carries
  // npos through to the check below.
  const auto at = section == std::string::npos ? section : output.find("Peak:", section + 10);
  if (at == std::string::npos) throw std::runtime_error("no true peak in ffmpeg's output");
  return std::stod(output.substr(at + 5));
}

double rmsDb(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  to = std::min(to, samples.size());
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  // The floor of 1e-20 keeps log10 finite: silence, or an empty range, reads as -200 dB.
  return 10.0 * std::log10(std::max(sum / static_cast<double>(std::max<std::size_t>(to - from, 1)), 1e-20));
}

double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  const std::vector<std::string> ref = words(reference), hyp = words(hypothesis);
  // Two rows of the edit-distance table are enough, since a cell needs only the row above and its
  // left neighbour. After each swap `previous` holds the finished row, and with no reference words
  // it still holds the first one.
  std::vector<std::size_t> previous(hyp.size() + 1), current(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j)
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    std::swap(previous, current);
  }
  // "a b c" heard as "a c" is one deletion, 1 / 3 = 0.33. Extra words can push the rate above 1,
  // and an empty reference divides by 1, giving the number of words heard.
  return static_cast<double>(previous[hyp.size()]) / static_cast<double>(std::max<std::size_t>(ref.size(), 1));
}

}  // namespace tolvane::audio::testing
