// The speech network's configuration ("config.json" of a model directory)
// and the one error type of the speech package.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/json/strict_json.h"

namespace tolvane::voxmere {

struct KokoroConfig {
  // Sizes of the ALBERT encoder.
  struct PLBERT {
    std::int64_t hiddenSize = 0;
    std::int64_t numAttentionHeads = 0;
    std::int64_t intermediateSize = 0;
    // Also the network's context length: at most this minus 2 phonemes a call.
    std::int64_t maxPositionEmbeddings = 0;
    std::int64_t numHiddenLayers = 0;
    float dropout = 0.1f;
    std::int64_t embeddingSize = 128;
    std::int64_t typeVocabSize = 2;
    float layerNormEps = 1e-12f;
    std::string hiddenAct = "gelu_new";
    std::int64_t numHiddenGroups = 1;
    std::int64_t innerGroupNum = 1;

    json::Json toJson() const;
    static PLBERT fromJson(const json::Json& object);
  };

  // Settings of the vocoder generator, handed on unchanged.
  struct ISTFTNet {
    std::vector<std::int64_t> upsampleKernelSizes;
    std::vector<std::int64_t> upsampleRates;
    std::int64_t genIstftHopSize = 0;
    std::int64_t genIstftNFFT = 0;
    std::vector<std::vector<std::int64_t>> resblockDilationSizes;
    std::vector<std::int64_t> resblockKernelSizes;
    std::int64_t upsampleInitialChannel = 0;

    json::Json toJson() const;
    static ISTFTNet fromJson(const json::Json& object);
  };

  ISTFTNet istftnet;
  std::int64_t dimIn = 0;      // stored, unused
  float dropout = 0;           // stored, no dropout is applied
  std::int64_t hiddenDim = 0;  // width of the phoneme features
  std::int64_t maxConvDim = 0; // stored, unused
  std::int64_t maxDur = 0;     // duration logits per phoneme
  bool multispeaker = false;   // stored, unused
  std::int64_t nLayer = 0;
  std::int64_t nMels = 0;      // stored, unused
  std::int64_t nToken = 0;     // rows of both phoneme embedding tables
  std::int64_t styleDim = 0;   // each half of the reference style vector
  std::int64_t textEncoderKernelSize = 0;
  PLBERT plbert;
  std::map<std::string, std::int64_t> vocab;  // phoneme symbol to token id

  // Throws json::JsonError naming the first missing or mistyped key.
  json::Json toJson() const;
  static KokoroConfig fromJson(const json::Json& object);

  // The id of one phoneme symbol, or nothing.
  std::optional<std::int64_t> tokenID(std::string_view symbol) const;
};

class KokoroError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kVoxmereKokoro;
  enum class Kind {
    invalidPhonemeLength,
    missingVoice,
    missingWeights,
    expected2DVoicePack,
    expectedStyleVector,
    unsupportedBatch,
    unsupportedLanguageCode,
    invalidSpeed,
    invalidWeights,
    unknownPhoneme,
    invalidText,
    invalidAudio,
  };

  static KokoroError invalidPhonemeLength(std::int64_t count);
  static KokoroError missingVoice(const std::string& name);
  static KokoroError missingWeights(const std::string& path);
  static KokoroError expected2DVoicePack(const std::string& name, const std::vector<std::int64_t>& shape);
  static KokoroError expectedStyleVector(const std::vector<std::int64_t>& shape);
  static KokoroError unsupportedBatch(std::int64_t size);
  static KokoroError unsupportedLanguageCode(const std::string& code);
  static KokoroError invalidSpeed(float speed);
  static KokoroError invalidWeights();
  static KokoroError unknownPhoneme();
  static KokoroError invalidText();
  static KokoroError invalidAudio();

  Kind kind() const { return kind_; }

 private:
  KokoroError(Kind kind, const std::string& description)
      : DomainError(kDomain, static_cast<int>(kind), description), kind_(kind) {}
  Kind kind_;
};

// A float as its shortest round-trip text, always with a fraction or an
// exponent ("0.25", "3.0", "1e+20"), and "nan", "inf", "-inf".
std::string shortestFloatText(float value);

}  // namespace tolvane::voxmere
