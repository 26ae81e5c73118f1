// The speech package's public face: one model directory ("config.json",
// "kokoro-v1_0.safetensors", "voices/af_heart.safetensors") and bounded
// English text in, mono float samples at 24 kHz out. Immutable after
// construction; one synthesis at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "packages/voxmere/kokoro_model.h"
#include "packages/voxmere/lexora/g2p.h"
#include "packages/voxmere/lexora/resource_bundle.h"

namespace tolvane::exec {
class CancelToken;
}

namespace tolvane::voxmere {

class LocalSpeech {
 public:
  static constexpr std::int64_t sampleRate = 24000;
  static constexpr std::size_t maximumTextBytes = 4096;
  static constexpr std::size_t maximumSamples = 2'880'000;  // 120 s

  struct Options {
    // The G2P lexicon bundle; the installed one when absent.
    std::optional<lexora::ResourceBundle> lexiconBundle;
    // The excitation's random numbers; the operating system's when null.
    std::shared_ptr<RandomSource> random;
    // A voice pack as the neural-engine build ships it: 510 x 256
    // little-endian float32 values (522,240 bytes), read instead of
    // "voices/af_heart.safetensors".
    std::optional<std::filesystem::path> rawVoiceFile;
  };

  static constexpr std::uintmax_t rawVoiceBytes = 510 * 256 * 4;

  // Throws the network's errors (KModel), array::LoadError for an unreadable
  // voice file, KokoroError missingVoice("af_heart") for a voice file that
  // does not hold exactly one [510, 1, 256] array "voice" (missingVoice with
  // the file's name for a raw voice file of another size), and the G2P's
  // lexora::LexiconError (logged once) when its lexicon bundle is missing.
  explicit LocalSpeech(const std::filesystem::path& directory, Options options = {});

  // KokoroError invalidText, invalidSpeed, unknownPhoneme,
  // invalidPhonemeLength or invalidAudio; exec::CancellationError when
  // `cancel` fires before the conversion, at the network's cancellation point
  // or after the network pass.
  std::vector<float> synthesize(std::string_view text, float speed, const exec::CancelToken* cancel = nullptr) const;

 private:
  KModel model_;
  std::vector<float> voice_;  // [510, 1, 256]
  lexora::G2P g2p_;
};

// The checks every result passes: 1 to maximumSamples samples, each finite
// with |x| <= 1.05, and at least one with |x| > 0.001. KokoroError
// invalidAudio otherwise.
void checkSpeechAudio(std::span<const float> samples);

}  // namespace tolvane::voxmere
