// One 30-second window of encoded audio decoded into tokens: the prompt, the
// suppression and timestamp rules, greedy or seeded temperature sampling, and
// the quality measures the engine's temperature fallback reads. Holds no
// per-call state; each call owns its decoder cache and its generator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "packages/whisper/whisper_model.h"
#include "packages/whisper/whisper_tokenizer.h"

namespace tolvane::whisper {

// Called before every window and every decoder step; throws to stop the work
// (a cancellation, or the watchdog's time-out).
using Checkpoint = std::function<void()>;

struct WhisperDecodingResult {
  std::vector<std::int32_t> tokens;  // after the prompt, cut before the first eot
  std::string text;
  double avgLogProb = 0;
  double noSpeechProb = 0;
  float temperature = 0;
  double compressionRatio = 0;
};

// Text trimmed of white space and line breaks at both ends.
std::string trimmed(std::string_view text);

// SplitMix64: the sampling generator, seeded per call.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double nextUnit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

class WhisperDecodingTask {
 public:
  WhisperDecodingTask(std::shared_ptr<const WhisperModel> model, WhisperTokenizer tokenizer);

  const WhisperTokenizer& tokenizer() const { return tokenizer_; }
  const std::vector<std::int32_t>& suppressTokens() const { return suppress_; }

  std::string detectLanguage(const AudioFeatures& features) const;
  // Throws WhisperTokenizerError unsupportedLanguage before any model work,
  // and whatever `checkpoint` throws (called before every decoder step).
  WhisperDecodingResult decode(const AudioFeatures& features, std::string_view language,
                               std::span<const std::int32_t> prompt, float temperature, std::uint64_t seed,
                               const Checkpoint& checkpoint = {}) const;

  // The decoder's first input for a prompt: [sotPrev, tail...] + [sot, language, transcribe].
  std::vector<std::int32_t> initialTokens(std::string_view language, std::span<const std::int32_t> prompt) const;

  // The token rules, applied in place to one step's logits. `sampled` holds
  // the tokens after the prompt so far. Returns the log-sum-exp of the
  // filtered logits (their rules compute it on the way).
  float applyFilters(std::vector<float>& logits, std::span<const std::int32_t> sampled,
                     std::span<const std::int32_t> blankTokens) const;
  // The ids the rules may leave open after `sampled`, ending at `vocabulary`:
  // every id outside them is set to minus infinity by applyFilters whatever
  // its logit, so a step need not compute those.
  LogitRange openLogits(std::span<const std::int32_t> sampled, std::int64_t vocabulary) const;
  std::int32_t maxInitialTimestampIndex() const;

  static float logSumExp(std::span<const float> x);
  static std::size_t argmax(std::span<const float> x);
  static std::size_t sample(std::span<const float> logits, float temperature, SplitMix64& generator);
  // UTF-8 bytes over raw DEFLATE length + 6; 0 for an empty text.
  static double compressionRatio(std::string_view text);

 private:
  std::shared_ptr<const WhisperModel> model_;
  WhisperTokenizer tokenizer_;
  std::vector<std::int32_t> suppress_;
};

}  // namespace tolvane::whisper
