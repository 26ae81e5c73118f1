// The Whisper speech-recognition engine: loads a multilingual model folder
// ("config.json", the first "*.safetensors" by name, "multilingual.tiktoken";
// or the transformers library's layout: its config.json and vocab.json)
// and transcribes 16 kHz mono samples of any length over 30-second windows
// that follow the model's own timestamps, with temperature fallback and the
// earlier text as prompt. Immutable after loading; one transcription at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "packages/whisper/whisper_decoding.h"
#include "platform/error/domain_error.h"

namespace tolvane::whisper {

class WhisperEngineError : public DomainError {
 public:
  static constexpr char kDomain[] = "MLXWhisperEngine.EngineError";
  enum class Kind { missingFile = 1, invalidConfig = 2, emptyAudio = 3 };
  WhisperEngineError(Kind kind, const std::string& description);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

struct WhisperSegment {
  double start = 0;
  double end = 0;
  std::string text;
  friend bool operator==(const WhisperSegment&, const WhisperSegment&) = default;
};

struct WhisperTranscript {
  std::string text;
  std::string language;
  std::vector<WhisperSegment> segments;
  double audioSeconds = 0;
  // Per window decoded, the temperatures tried in order (the last one kept).
  std::vector<std::vector<float>> windowTemperatures;
};

// The window loop's fixed values.
inline constexpr std::int64_t kWindowFrames = 3'000;
inline constexpr std::int64_t kSpectrogramPadding = 480'000;
inline constexpr float kTemperatures[] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
inline constexpr double kCompressionRatioThreshold = 2.4;
inline constexpr double kLogProbThreshold = -1.0;
inline constexpr double kNoSpeechThreshold = 0.6;
inline constexpr float kPromptResetTemperature = 0.5f;
inline constexpr std::uint64_t kSeedStep = 1'000'003;
inline constexpr std::int64_t kMinimumVocabulary = 51'865;

class WhisperEngine {
 public:
  // Throws WhisperEngineError (missingFile with the name, invalidConfig), the
  // array library's load and update errors, and the tokenizer's errors.
  static std::shared_ptr<WhisperEngine> load(const std::filesystem::path& modelDirectory);

  // Throws emptyAudio for no samples, and whatever `checkpoint` throws
  // (called at every window and token).
  WhisperTranscript transcribe(std::span<const float> samples, std::uint64_t seed,
                               const Checkpoint& checkpoint = {}) const;

  const WhisperDimensions& dims() const { return model_->dims(); }
  const std::shared_ptr<const WhisperModel>& model() const { return model_; }
  const WhisperDecodingTask& decoding() const { return decoding_; }

  // The segments one window's tokens make, and how far the window advances
  // (in mel frames); exposed for the window tests.
  struct WindowSegments {
    struct Candidate {
      double start = 0, end = 0;
      std::vector<std::int32_t> tokens;
    };
    std::vector<Candidate> candidates;
    std::int64_t advance = 0;
  };
  WindowSegments segmentsOf(std::span<const std::int32_t> tokens, double timeOffset, std::int64_t segmentSize) const;

 private:
  WhisperEngine(std::shared_ptr<const WhisperModel> model, WhisperDecodingTask decoding);
  AudioFeatures encodeWindow(const std::vector<float>& mel, std::int64_t nMels, std::int64_t first,
                             std::int64_t frames) const;

  std::shared_ptr<const WhisperModel> model_;
  WhisperDecodingTask decoding_;
};

}  // namespace tolvane::whisper
