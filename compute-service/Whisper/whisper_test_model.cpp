/*
 * Writes a small, randomly weighted Whisper checkpoint into a directory: config.json, a weights
 * file and a rank file. writeTinyWhisper drives a Writer, whose helpers build layers out of single
 * tensors and pass them through put, which stores them as floats or packed half floats. The
 * tensors share one generator seeded from the options, so the order of the calls is part of the
 * result: adding, dropping or moving one random tensor changes the values of those drawn after it.
 * The rank file takes nothing from the generator.
 */
#include "compute-service/Whisper/whisper_test_model.h"

#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "platform/array/array_weights.h"
#include "platform/json/base64.h"

namespace tolvane::whisper::test_model {
namespace {

constexpr std::size_t kRanks = 50'257;

// Converts by moving the exponent from bias 127 to bias 15 and keeping the top 10 mantissa bits.
// 1.0f has exponent field 127, which becomes 15, giving 0x3C00. 65536 (2^16) gives 31 and so
// becomes infinity.
std::uint16_t toHalf(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);  // tiny values flush to zero
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  // 0x1000 is half of the lowest bit that survives the shift by 13. If the sum carries into bit
  // 23, the mantissa has rolled over to zero and the exponent goes up by one. From exponent 30
  // this yields infinity, as 65520 does.
  mantissa += 0x1000u;  // round to nearest
  if (mantissa & 0x800000u) return static_cast<std::uint16_t>(sign | ((exponent + 1) << 10));
  return static_cast<std::uint16_t>(sign | (exponent << 10) | (mantissa >> 13));
}

class Writer {
 public:
  // Keeps a reference to the options, so they must outlive the Writer.
  explicit Writer(const TinyWhisperOptions& options) : options_(options), random_(options.seed) {}

  void random(const std::string& key, std::vector<std::int64_t> shape, float scale) {
    std::size_t count = 1;
    for (std::int64_t d : shape) count *= static_cast<std::size_t>(d);
    // A new distribution for each tensor, so no value it may have cached passes on to the next
    // one.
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
  // Draws the weight around 0, then shifts the copy that put left in last_ so it centres on 1, and
  // puts it again under the same key. The bias must come last, because its own put overwrites
  // last_.
  void norm(const std::string& path, std::int64_t size) {
    random(path + ".weight", {size}, 0.1f);
    for (auto& v : last_) v += 1.0f;
    put(path + ".weight", {size}, last_);
    random(path + ".bias", {size}, 0.1f);
  }
  void linear(const std::string& path, std::int64_t out, std::int64_t in, bool bias = true) {
    // The spread shrinks with the root of the input width: with weightScale 1 and 64 inputs it is
    // 1 / 8 * 2 = 0.25.
    random(path + ".weight", {out, in}, options_.weightScale / std::sqrt(static_cast<float>(in)) * 2.0f);
    if (bias) random(path + ".bias", {out}, 0.1f);
  }
  void attention(const std::string& path, std::int64_t state) {
    linear(path + ".query", state, state);
    // The key projection has no bias tensor, and skipping it draws nothing from the generator.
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

 private:
  void put(const std::string& key, std::vector<std::int64_t> shape, const std::vector<float>& values) {
    // norm passes last_ itself as the values; assigning a vector to itself leaves it unchanged.
    last_ = values;
    if (!options_.float16) {
      weights.set(key, std::move(shape), values);
      return;
    }
    // Two bytes per value, low byte first: 1.0 is 0x3C00 and is stored as 00 3C.
    std::vector<std::uint8_t> bytes(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint16_t h = toHalf(values[i]);
      bytes[2 * i] = static_cast<std::uint8_t>(h & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
    }
    weights.set(key, array::ElementType::float16, std::move(shape), bytes);
  }

  const TinyWhisperOptions& options_;
  std::mt19937_64 random_;
  std::vector<float> last_;
};

}  // namespace

// Builds exactly kRanks lines of base64 token, space and rank. The 256 single bytes come first, so
// a byte's rank is its own value; " -" is then 256, " '" 257 and "aa" 258.
std::string tinyRankFile() {
  std::vector<std::string> tokens;
  tokens.reserve(kRanks);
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
  // The tokens so far number 256 + 2 + 1,352 + 26 + 35,152 = 36,788, so the filler runs from
  // "tok0" to "tok13468". The digits keep it distinct from the letter tokens.
  for (int i = 0; tokens.size() < kRanks; ++i) add("tok" + std::to_string(i));
  std::string text;
  for (std::size_t rank = 0; rank < tokens.size(); ++rank) {
    const std::string& t = tokens[rank];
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
  {
    // The inner scope closes the stream, so the config is flushed before the weights are built.
    std::ofstream config(directory / "config.json");
    config << "{\"model_type\":\"whisper\",\"n_mels\":" << d.nMels << ",\"n_audio_ctx\":" << d.nAudioCtx
           << ",\"n_audio_state\":" << d.nAudioState << ",\"n_audio_head\":" << d.nAudioHead
           << ",\"n_audio_layer\":" << d.nAudioLayer << ",\"n_vocab\":" << d.nVocab << ",\"n_text_ctx\":" << d.nTextCtx
           << ",\"n_text_state\":" << d.nTextState << ",\"n_text_head\":" << d.nTextHead
           << ",\"n_text_layer\":" << d.nTextLayer << "}";
  }
  Writer w(options);
  // Convolution weights are laid out as outputs, kernel width 3, inputs; 3 * nMels is the number
  // of inputs feeding one output.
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
}

}  // namespace tolvane::whisper::test_model
