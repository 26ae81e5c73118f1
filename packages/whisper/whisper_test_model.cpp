/*
 * Writes a small Whisper model directory with seeded random weights, a config and a tokenizer rank
 * file. writeTinyWhisper names the tensors through one Writer, whose helpers all end in put; put
 * stores each tensor in the chosen element type in weights and as floats in twin. The tensors draw
 * from one generator in call order, so adding or moving a call changes every random weight after
 * it. For a quantized model the twin can be saved as a second directory.
 */
#include "packages/whisper/whisper_test_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "platform/array/array_weights.h"
#include "platform/json/base64.h"

namespace tolvane::whisper::test_model {
namespace {

constexpr std::size_t kRanks = 50'257;

// Converts to IEEE half precision by moving the exponent from bias 127 to 15 and keeping the top
// 10 mantissa bits: 1.0 has exponent 15 and becomes 0x3C00.
std::uint16_t toHalf(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);  // tiny values flush to zero
  // Too large for a half, so it becomes infinity; a NaN ends here as well.
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  // Adds half of the lowest kept bit, as 13 bits are dropped; ties round away from zero.
  mantissa += 0x1000u;  // round to nearest
  // The rounding carried out of the mantissa, which is then zero, so the exponent goes up by one.
  // From 30 it reaches 31, which is infinity.
  if (mantissa & 0x800000u) return static_cast<std::uint16_t>(sign | ((exponent + 1) << 10));
  return static_cast<std::uint16_t>(sign | (exponent << 10) | (mantissa >> 13));
}

// Keeps a reference to the options, which must outlive it.
class Writer {
 public:
  explicit Writer(const TinyWhisperOptions& options) : options_(options), random_(options.seed) {}

  void random(const std::string& key, std::vector<std::int64_t> shape, float scale) {
    std::size_t count = 1;
    for (std::int64_t d : shape) count *= static_cast<std::size_t>(d);
    // A new distribution for each tensor, so no leftover value passes from one to the next; only
    // the generator's state does.
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> values(count);
    for (float& v : values) v = normal(random_);
    put(key, std::move(shape), values);
  }
  void constant(const std::string& key, std::vector<std::int64_t> shape, float value) {
    std::size_t count = 1;
    for (std::int64_t d : shape) count *= static_cast<std::size_t>(d);
    put(key, std::move(shape), std::vector<float>(count, value));
  }
  // Scales near 1, as layer norm needs. The weight is first stored around 0, then shifted in last_
  // and stored again under the same key, so the second set has to replace the first.
  void norm(const std::string& path, std::int64_t size) {
    random(path + ".weight", {size}, 0.1f);
    for (auto& v : last_) v += 1.0f;
    put(path + ".weight", {size}, last_);
    random(path + ".bias", {size}, 0.1f);
  }
  void linear(const std::string& path, std::int64_t out, std::int64_t in, bool bias = true) {
    // Dividing by the root of the input width keeps the spread of the outputs about the same for
    // any width. With weightScale 1 and 64 inputs the deviation is 1 / 8 * 2 = 0.25.
    random(path + ".weight", {out, in}, options_.weightScale / std::sqrt(static_cast<float>(in)) * 2.0f);
    if (bias) random(path + ".bias", {out}, 0.1f);
  }
  void attention(const std::string& path, std::int64_t state) {
    linear(path + ".query", state, state);
    linear(path + ".key", state, state, false);
    linear(path + ".value", state, state);
    linear(path + ".out", state, state);
  }
  void block(const std::string& path, std::int64_t state, bool cross) {
    attention(path + ".attn", state);
    norm(path + ".attn_ln", state);
    if (cross) {
      attention(path + ".cross_attn", state);
      norm(path + ".cross_attn_ln", state);
    }
    linear(path + ".mlp1", 4 * state, state);
    linear(path + ".mlp2", state, 4 * state);
    norm(path + ".mlp_ln", state);
  }

  array::Weights weights;
  array::Weights twin;

 private:
  // Affine 8-bit codes per group of 64 inputs: value = scale x code + bias.
  void quantize(const std::string& key, const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    // Needs a width that is a multiple of 64, which put checks. A width of 128 gives 2 groups and
    // 32 words per row.
    const std::int64_t out = shape[0], in = shape[1], groups = in / 64;
    const std::string prefix = key.substr(0, key.size() - std::string(".weight").size());
    std::vector<std::uint32_t> words(static_cast<std::size_t>(out * in / 4), 0);
    std::vector<float> scales(static_cast<std::size_t>(out * groups)), biases(scales.size()), effective(values.size());
    for (std::int64_t r = 0; r < out; ++r)
      for (std::int64_t g = 0; g < groups; ++g) {
        const auto first = values.begin() + r * in + g * 64;
        const float lo = *std::min_element(first, first + 64), hi = *std::max_element(first, first + 64);
        // The group's lowest value gets code 0 and its highest 255. Between -1 and 1 the scale is
        // 2 / 255, and 0.5 gets code 191, which reads back as about 0.498. A constant group takes
        // scale 1 to avoid dividing by zero; its codes are all 0 and the bias carries the value.
        const float scale = hi > lo ? (hi - lo) / 255.0f : 1.0f;
        scales[static_cast<std::size_t>(r * groups + g)] = scale;
        biases[static_cast<std::size_t>(r * groups + g)] = lo;
        for (std::int64_t i = 0; i < 64; ++i) {
          const std::int64_t at = r * in + g * 64 + i;
          const auto code = static_cast<std::uint32_t>(
              std::clamp(std::lround((values[static_cast<std::size_t>(at)] - lo) / scale), 0L, 255L));
          // Four codes share a word, the first in the lowest byte: code 5 goes to bits 8 to 15 of
          // word 1.
          words[static_cast<std::size_t>(at / 4)] |= code << (8 * (at % 4));
          // The twin gets the value the code stands for, not the original, so both models describe
          // the same weights up to float rounding.
          effective[static_cast<std::size_t>(at)] = scale * static_cast<float>(code) + lo;
        }
      }
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    weights.set(key, array::ElementType::uint32, {out, in / 4}, bytes);
    weights.set(prefix + ".scales", {out, groups}, scales);
    weights.set(prefix + ".biases", {out, groups}, biases);
    twin.set(key, shape, effective);
  }

  void put(const std::string& key, std::vector<std::int64_t> shape, const std::vector<float>& values) {
    last_ = values;
    // Only matrices of suitable width are quantized. Norms, biases and the three-dimensional
    // convolution weights go on to the float path.
    if (options_.quantizeBits == 8 && shape.size() == 2 && shape[1] % 64 == 0 && key.ends_with(".weight") &&
        key != "decoder.positional_embedding") {
      quantize(key, shape, values);
      return;
    }
    // Stored before any rounding to half precision.
    twin.set(key, shape, values);
    if (!options_.float16) {
      weights.set(key, std::move(shape), values);
      return;
    }
    std::vector<std::uint8_t> bytes(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint16_t h = toHalf(values[i]);
      // Low byte first, the little-endian order of a half.
      bytes[2 * i] = static_cast<std::uint8_t>(h & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
    }
    weights.set(key, array::ElementType::float16, std::move(shape), bytes);
  }

  const TinyWhisperOptions& options_;
  std::mt19937_64 random_;
  std::vector<float> last_;
};

std::string configText(const WhisperDimensions& d, int quantizeBits) {
  std::string text = "{\"model_type\":\"whisper\",\"n_mels\":" + std::to_string(d.nMels) +
                     ",\"n_audio_ctx\":" + std::to_string(d.nAudioCtx) + ",\"n_audio_state\":" +
                     std::to_string(d.nAudioState) + ",\"n_audio_head\":" + std::to_string(d.nAudioHead) +
                     ",\"n_audio_layer\":" + std::to_string(d.nAudioLayer) + ",\"n_vocab\":" + std::to_string(d.nVocab) +
                     ",\"n_text_ctx\":" + std::to_string(d.nTextCtx) + ",\"n_text_state\":" +
                     std::to_string(d.nTextState) + ",\"n_text_head\":" + std::to_string(d.nTextHead) +
                     ",\"n_text_layer\":" + std::to_string(d.nTextLayer);
  // The group size must agree with the 64 used in quantize. With 0 bits the entry is left out,
  // which is how the twin's config is written.
  if (quantizeBits != 0)
    text += ",\"quantization\":{\"group_size\":64,\"bits\":" + std::to_string(quantizeBits) + "}";
  return text + "}";
}

}  // namespace

// Builds exactly kRanks distinct tokens, a token's rank being its index. Bytes, pairs, single
// letters after a space and triples make 36788, so "tok0" to "tok13468" fill the rest.
std::string tinyRankFile() {
  std::vector<std::string> tokens;
  tokens.reserve(kRanks);
  // Every single byte comes first, so any text can be encoded even where no longer token matches.
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  const auto add = [&](const std::string& t) {
    if (tokens.size() < kRanks) tokens.push_back(t);
  };
  // Word-initial hyphen and apostrophe, as every real rank file has them.
  add(" -");
  add(" '");
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b) {
      add(std::string{a, b});
      add(std::string{' ', a, b});
    }
  for (char a = 'a'; a <= 'z'; ++a) add(std::string{' ', a});
  for (char a = 'a'; a <= 'z' && tokens.size() < kRanks; ++a)
    for (char b = 'a'; b <= 'z'; ++b)
      for (char c = 'a'; c <= 'z'; ++c) {
        add(std::string{a, b, c});
        add(std::string{' ', a, b, c});
      }
  for (int i = 0; tokens.size() < kRanks; ++i) add("tok" + std::to_string(i));
  std::string text;
  for (std::size_t rank = 0; rank < tokens.size(); ++rank) {
    const std::string& t = tokens[rank];
    // Base64 keeps tokens with spaces, newlines or bytes that are not UTF-8 on a single line.
    text += json::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    text += ' ';
    text += std::to_string(rank);
    text += '\n';
  }
  return text;
}

void writeTinyWhisper(const std::filesystem::path& directory, const TinyWhisperOptions& options) {
  std::filesystem::create_directories(directory);
  const WhisperDimensions& d = options.dims;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next step.
  std::ofstream(directory / "config.json") << configText(d, options.quantizeBits);
  Writer w(options);
  // Convolution weights are [out, kernel, in]; each output sums 3 x nMels inputs, hence the root.
  w.random("encoder.conv1.weight", {d.nAudioState, 3, d.nMels}, options.weightScale / std::sqrt(3.0f * d.nMels) * 3.0f);
  w.random("encoder.conv1.bias", {d.nAudioState}, 0.1f);
  w.random("encoder.conv2.weight", {d.nAudioState, 3, d.nAudioState},
           options.weightScale / std::sqrt(3.0f * d.nAudioState) * 3.0f);
  w.random("encoder.conv2.bias", {d.nAudioState}, 0.1f);
  for (std::int64_t i = 0; i < d.nAudioLayer; ++i) w.block("encoder.blocks." + std::to_string(i), d.nAudioState, false);
  w.norm("encoder.ln_post", d.nAudioState);
  w.random("decoder.token_embedding.weight", {d.nVocab, d.nTextState}, 1.0f);
  w.random("decoder.positional_embedding", {d.nTextCtx, d.nTextState}, 0.3f);
  for (std::int64_t i = 0; i < d.nTextLayer; ++i) w.block("decoder.blocks." + std::to_string(i), d.nTextState, true);
  w.norm("decoder.ln", d.nTextState);
  array::saveArrays(directory / options.weightsName, w.weights);
  std::ofstream(directory / "multilingual.tiktoken") << tinyRankFile();
  // The twin needs both quantization and a target directory.
  if (options.quantizeBits != 0 && !options.dequantizedTwin.empty()) {
    std::filesystem::create_directories(options.dequantizedTwin);
    // copy_file throws if the target already exists, so the twin directory must not hold a rank
    // file yet.
    std::filesystem::copy_file(directory / "multilingual.tiktoken", options.dequantizedTwin / "multilingual.tiktoken");
    std::ofstream(options.dequantizedTwin / "config.json") << configText(d, 0);
    array::saveArrays(options.dequantizedTwin / options.weightsName, w.twin);
  }
}

}  // namespace tolvane::whisper::test_model
