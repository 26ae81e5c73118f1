/*
 * Turns the model's JSON settings into typed records and back, and builds the package's error
 * values with their finished messages. Each record has one generic mapping that pairs JSON keys
 * with fields; the encoder and the decoder are both given that same mapping, so a key added there
 * is read and written alike. The top-level record holds the two nested ones. The error constructor
 * is private, so callers go through the factories here, which fix the kind and the wording
 * together.
 */
#include "packages/voxmere/kokoro_config.h"

#include <charconv>
#include <cmath>

#include "platform/json/record_mapping.h"

namespace tolvane::voxmere {
namespace {

namespace rm = record_mapping;

// The five sizes without a fallback must be in the JSON; the other keys may be missing. The
// fallbacks repeat the field initialisers in the header, so change both together or a decoded
// record and a default-built one will differ.
constexpr auto mapPLBERT = [](auto& io, auto& r) {
  io.required("hidden_size", r.hiddenSize);
  io.required("num_attention_heads", r.numAttentionHeads);
  io.required("intermediate_size", r.intermediateSize);
  io.required("max_position_embeddings", r.maxPositionEmbeddings);
  io.required("num_hidden_layers", r.numHiddenLayers);
  io.withDefault("dropout", r.dropout, 0.1f);
  io.withDefault("embedding_size", r.embeddingSize, std::int64_t{128});
  io.withDefault("type_vocab_size", r.typeVocabSize, std::int64_t{2});
  io.withDefault("layer_norm_eps", r.layerNormEps, 1e-12f);
  io.withDefault("hidden_act", r.hiddenAct, std::string("gelu_new"));
  io.withDefault("num_hidden_groups", r.numHiddenGroups, std::int64_t{1});
  io.withDefault("inner_group_num", r.innerGroupNum, std::int64_t{1});
};

// Nothing here has a fallback: a missing vocoder key fails the decode instead of leaving a size at
// 0.
constexpr auto mapISTFTNet = [](auto& io, auto& r) {
  io.required("upsample_kernel_sizes", r.upsampleKernelSizes);
  io.required("upsample_rates", r.upsampleRates);
  io.required("gen_istft_hop_size", r.genIstftHopSize);
  io.required("gen_istft_n_fft", r.genIstftNFFT);
  io.required("resblock_dilation_sizes", r.resblockDilationSizes);
  io.required("resblock_kernel_sizes", r.resblockKernelSizes);
  io.required("upsample_initial_channel", r.upsampleInitialChannel);
};

// Fields the network only stores, such as dim_in and n_mels, are required as well, so a file
// lacking them is refused.
constexpr auto mapConfig = [](auto& io, auto& r) {
  io.required("istftnet", r.istftnet);
  io.required("dim_in", r.dimIn);
  io.required("dropout", r.dropout);
  io.required("hidden_dim", r.hiddenDim);
  io.required("max_conv_dim", r.maxConvDim);
  io.required("max_dur", r.maxDur);
  io.required("multispeaker", r.multispeaker);
  io.required("n_layer", r.nLayer);
  io.required("n_mels", r.nMels);
  io.required("n_token", r.nToken);
  io.required("style_dim", r.styleDim);
  io.required("text_encoder_kernel_size", r.textEncoderKernelSize);
  io.required("plbert", r.plbert);
  io.required("vocab", r.vocab);
};

// Writes {510, 1, 256} as "[510, 1, 256]"; a shape with no axes becomes "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

}  // namespace

json::Json KokoroConfig::PLBERT::toJson() const { return rm::encode(*this, mapPLBERT); }
KokoroConfig::PLBERT KokoroConfig::PLBERT::fromJson(const json::Json& object) {
  return rm::decode<PLBERT>(object, mapPLBERT);
}
json::Json KokoroConfig::ISTFTNet::toJson() const { return rm::encode(*this, mapISTFTNet); }
KokoroConfig::ISTFTNet KokoroConfig::ISTFTNet::fromJson(const json::Json& object) {
  return rm::decode<ISTFTNet>(object, mapISTFTNet);
}
json::Json KokoroConfig::toJson() const { return rm::encode(*this, mapConfig); }
KokoroConfig KokoroConfig::fromJson(const json::Json& object) { return rm::decode<KokoroConfig>(object, mapConfig); }

std::optional<std::int64_t> KokoroConfig::tokenID(std::string_view symbol) const {
  // The map compares std::string keys only, so the view is copied for the lookup. The match is on
  // the exact bytes of the whole symbol.
  const auto it = vocab.find(std::string(symbol));
  if (it == vocab.end()) return std::nullopt;
  return it->second;
}

std::string shortestFloatText(float value) {
  // These two cases come first because "nan" and "inf" hold neither a dot nor an "e" and would get
  // ".0" appended below.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  // The shortest text of 3.0f is "3", which becomes "3.0"; "0.25" and "1e+20" already read as
  // floats and stay as they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The 510 is fixed text, equal to a position table of 512 less 2; it does not follow the loaded
// configuration.
KokoroError KokoroError::invalidPhonemeLength(std::int64_t count) {
  return {Kind::invalidPhonemeLength,
          "Phoneme sequence length " + std::to_string(count) + " exceeds Kokoro's 510-token context."};
}
KokoroError KokoroError::missingVoice(const std::string& name) {
  return {Kind::missingVoice, "Could not find converted voice pack '" + name + "'."};
}
KokoroError KokoroError::missingWeights(const std::string& path) {
  return {Kind::missingWeights, "Could not find converted weights at " + path + "."};
}
KokoroError KokoroError::expected2DVoicePack(const std::string& name, const std::vector<std::int64_t>& shape) {
  return {Kind::expected2DVoicePack,
          "Voice '" + name + "' must be a rank-2 array after conversion, got shape " + shapeText(shape) + "."};
}
// The 256 is both halves of the reference style vector, that is twice a styleDim of 128.
KokoroError KokoroError::expectedStyleVector(const std::vector<std::int64_t>& shape) {
  return {Kind::expectedStyleVector,
          "Expected style vector with trailing dimension 256, got shape " + shapeText(shape) + "."};
}
KokoroError KokoroError::unsupportedBatch(std::int64_t size) {
  return {Kind::unsupportedBatch,
          "This port of the Kokoro network supports batch size 1 only, got " + std::to_string(size) + "."};
}
KokoroError KokoroError::unsupportedLanguageCode(const std::string& code) {
  return {Kind::unsupportedLanguageCode,
          "Kokoro text synthesis supports English with the Lexora G2P only, got '" + code + "'."};
}
KokoroError KokoroError::invalidSpeed(float speed) {
  // std::to_string would print 0.25 as "0.250000", so the speed goes through shortestFloatText.
  return {Kind::invalidSpeed, "Speech speed must be a finite value greater than 0, got " + shortestFloatText(speed) + "."};
}
// These last four take no arguments, so their messages carry no detail about the input that caused
// them.
KokoroError KokoroError::invalidWeights() { return {Kind::invalidWeights, "Duplicate or invalid Kokoro parameters"}; }
KokoroError KokoroError::unknownPhoneme() { return {Kind::unknownPhoneme, "Text contains an unsupported pronunciation"}; }
KokoroError KokoroError::invalidText() { return {Kind::invalidText, "Speech requires bounded English text"}; }
KokoroError KokoroError::invalidAudio() { return {Kind::invalidAudio, "Speech produced invalid or oversized audio"}; }

}  // namespace tolvane::voxmere
