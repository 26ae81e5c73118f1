/*
 * Turns bounded English text into checked speech samples. Construction loads the network, one
 * voice table and the text converter, so a missing part fails there and not at the first sentence.
 * A synthesis checks its arguments, converts the text to phonemes, picks the voice row that
 * matches their number, runs the network and passes the samples through checkSpeechAudio before
 * returning them.
 */
#include "packages/voxmere/local_speech.h"

#include <cmath>
#include <cstring>
#include <fstream>

#include "packages/voxmere/random_source.h"
#include "platform/array/array_weights.h"
#include "platform/exec/cancel_token.h"
#include "platform/log/logger.h"
#include "platform/unicode/unicode.h"

namespace tolvane::voxmere {
namespace {

constexpr std::int64_t kVoiceRows = 510;
constexpr std::int64_t kVoiceWidth = 256;

std::vector<float> loadVoice(const std::filesystem::path& file) {
  const array::Weights weights = array::loadArrayFile(file);
  const std::vector<std::int64_t> shape{kVoiceRows, 1, kVoiceWidth};
  // The key is tested before its shape is asked for. A load failure of the file itself passes
  // through as the loader's own error.
  if (weights.size() != 1 || !weights.contains("voice") || weights.info("voice").shape != shape)
    throw KokoroError::missingVoice("af_heart");
  try {
    return weights.floats("voice");
  } catch (const std::invalid_argument&) {
    throw KokoroError::missingVoice("af_heart");  // an integer array is no voice
  }
}

std::vector<float> loadRawVoice(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  // The exact size is required before reading, so the byte buffer below always holds four bytes
  // for each of the 510 x 256 values.
  if (error || size != LocalSpeech::rawVoiceBytes) throw KokoroError::missingVoice(file.stem().string());
  std::ifstream in(file, std::ios::binary);
  std::vector<float> values(static_cast<std::size_t>(kVoiceRows * kVoiceWidth));
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    throw KokoroError::missingVoice(file.stem().string());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Assembling the word by shifts reads little-endian data alike on any host: bytes 00 00 80 3F
    // become 0x3F800000, which is 1.0f.
    const std::uint32_t word = static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                               static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                               static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
    std::memcpy(&values[i], &word, sizeof word);
    if (!std::isfinite(values[i])) throw KokoroError::missingVoice(file.stem().string());
  }
  return values;
}

// The "<unk>" given here is the marker synthesize searches for, so the two must stay equal.
lexora::G2P makeConverter(const std::optional<lexora::ResourceBundle>& bundle) {
  try {
    return bundle ? lexora::G2P(std::nullopt, false, "<unk>", *bundle) : lexora::G2P(std::nullopt, false, "<unk>");
  } catch (const lexora::LexiconError& error) {
    // A missing or broken lexicon is an installation fault: say so once and
    // let the caller fail this model, not the process.
    log::Logger("ai.tolvane.voxmere", "speech").error("speech lexicon unavailable: {}", error.what());
    throw;
  }
}

void checkCancellation(const exec::CancelToken* cancel) {
  if (cancel != nullptr) cancel->checkCancellation();
}

}  // namespace

// Members are built in declaration order, so a network error is reported before a voice error, and
// a voice error before a lexicon error.
LocalSpeech::LocalSpeech(const std::filesystem::path& directory, Options options)
    : model_(directory / "config.json", directory / "kokoro-v1_0.safetensors", false, std::move(options.random)),
      voice_(options.rawVoiceFile ? loadRawVoice(*options.rawVoiceFile)
                                  : loadVoice(directory / "voices" / "af_heart.safetensors")),
      g2p_(makeConverter(options.lexiconBundle)) {}

std::vector<float> LocalSpeech::synthesize(std::string_view text, float speed, const exec::CancelToken* cancel) const {
  if (text.size() > maximumTextBytes || unicode::trimWhitespace(text).empty()) throw KokoroError::invalidText();
  // NaN needs the finiteness test, as both range comparisons are false for it.
  if (!std::isfinite(speed) || speed < 0.5f || speed > 2.0f) throw KokoroError::invalidSpeed(speed);
  checkCancellation(cancel);

  const lexora::G2P::Result converted = g2p_(text, true);
  if (converted.phonemes.find("<unk>") != std::string::npos) throw KokoroError::unknownPhoneme();
  for (const auto& token : converted.tokens)
    if (!token->phonemes) throw KokoroError::unknownPhoneme();

  // The two ids beyond the phonemes are not counted. With 12 ids the count is 10, the row is 9,
  // and the style is voice values 2304 to 2559.
  const std::int64_t count = static_cast<std::int64_t>(model_.tokenize(converted.phonemes).size()) - 2;
  const auto row = static_cast<std::size_t>(count - 1);
  HostArray<float> style{{kVoiceWidth},
                         std::vector<float>(voice_.begin() + static_cast<std::ptrdiff_t>(row * kVoiceWidth),
                                            voice_.begin() + static_cast<std::ptrdiff_t>((row + 1) * kVoiceWidth))};
  KModel::Output output = model_.forward(converted.phonemes, style, speed, [cancel] { checkCancellation(cancel); });
  // A cancel that arrives during the network pass is reported as such, ahead of any audio fault.
  checkCancellation(cancel);
  checkSpeechAudio(output.audio);
  // The move is needed because a member of a local object would otherwise be copied on return.
  return std::move(output.audio);
}

void checkSpeechAudio(std::span<const float> samples) {
  if (samples.empty() || samples.size() > LocalSpeech::maximumSamples) throw KokoroError::invalidAudio();
  // Loudness is only decided after the loop, because one sample above 0.001 is enough while the
  // limit of 1.05 holds for each sample.
  bool audible = false;
  for (const float sample : samples) {
    if (!std::isfinite(sample) || std::fabs(sample) > 1.05f) throw KokoroError::invalidAudio();
    audible = audible || std::fabs(sample) > 0.001f;
  }
  if (!audible) throw KokoroError::invalidAudio();
}

}  // namespace tolvane::voxmere
