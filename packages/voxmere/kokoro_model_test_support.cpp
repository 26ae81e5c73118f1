/*
 * Writes complete model folders for tests and benchmarks: a configuration, a checkpoint of seeded
 * random weights and one voice. writeModelDirectory builds a network without weights from the
 * configuration to learn the parameter keys and shapes, fills each tensor through valuesFor and
 * stores it under the name checkpointKeyOf gives. One generator feeds the weights and then the
 * voice, so the order of the draws is part of the result. The other helpers catch error kinds,
 * export a raw voice and set the thread count.
 */
#include "packages/voxmere/kokoro_model_test_support.h"

#include <ATen/Parallel.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "packages/voxmere/kokoro_model.h"
#include "platform/array/array_weights.h"

namespace tolvane::voxmere::testing {

// The position in this list decides the token id: ';' is 1, ':' is 2. ASCII g is absent and only ɡ
// is present, so test phonemes must use the latter.
const char* const kTestPhonemeSymbols =
    ";:,.!?—…\"()“” abcdefhijklmnopqrstuvwxyzAIOQSTWYæçðøŋœɐɑɒɔɕəɚɛɜɟɡɣɥɨɪɬɯɰɲɳɴɸɹɻɽɾʁʂʃʈʊʋʌʎʒʔʝʤʧ"
    "ˈˌːʰʲθχᵊᵻ↓→↗↘";

namespace {

// Ids start at 1 because 0 is the boundary token. configWith sets n_token to the number of entries
// plus one, which covers the ids only while the symbols are distinct: a repeated one would use up
// an id without adding an entry, and the last id would fall out of range.
json::Json vocabulary() {
  json::Json vocab = json::Json::object();
  const std::string symbols = kTestPhonemeSymbols;
  std::int64_t id = 1;
  for (std::size_t i = 0; i < symbols.size();) {
    const auto lead = static_cast<unsigned char>(symbols[i]);
    // The lead byte gives the length of a UTF-8 symbol: 'a' (0x61) takes 1 byte, ʤ (0xCA) 2 and
    // the long dash (0xE2) 3. Continuation bytes are not checked, so the list must be valid UTF-8.
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    vocab[symbols.substr(i, length)] = id++;
    i += length;
  }
  return vocab;
}

json::Json configWith(json::Json plbert, json::Json istftnet, std::int64_t hiddenDim, std::int64_t maxDur,
                      std::int64_t nLayer) {
  json::Json vocab = vocabulary();
  // A braced list is evaluated from left to right, so n_token must stay ahead of the vocab entry,
  // which moves the vocabulary away.
  return json::Json{{"istftnet", std::move(istftnet)},
                    {"dim_in", 64},
                    {"dropout", 0.2},
                    {"hidden_dim", hiddenDim},
                    {"max_conv_dim", 512},
                    {"max_dur", maxDur},
                    {"multispeaker", true},
                    {"n_layer", nLayer},
                    {"n_mels", 80},
                    {"n_token", static_cast<std::int64_t>(vocab.size()) + 1},
                    {"style_dim", 128},
                    {"text_encoder_kernel_size", 5},
                    {"plbert", std::move(plbert)},
                    {"vocab", std::move(vocab)}};
}

// Adding just under half a unit, plus the lowest kept bit, sends ties to the even neighbour:
// 0x3F808000 becomes 0x3F80, 0x3F818000 becomes 0x3F82. NaN must leave before the addition, or
// 0x7F800001 would turn into infinity (0x7F80) and 0x7FFFFFFF into negative zero (0x8000).
std::uint16_t bfloat16Bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  if (std::isnan(value)) return 0x7fc0;
  bits += 0x7fff + ((bits >> 16) & 1);  // round to nearest even
  return static_cast<std::uint16_t>(bits >> 16);
}

void writeBfloat16(array::Weights& weights, const std::string& key, const std::vector<std::int64_t>& shape,
                   const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 2);
  // The low byte goes first whatever the host's byte order: 1.0 (0x3F80) is stored as 80 3F.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t bits = bfloat16Bits(values[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(bits & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  weights.set(key, array::ElementType::bfloat16, shape, bytes);
}

bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, as it would match forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Values that keep every stage in a useful range: unit normalisation scales,
// weights of 1/sqrt(fan-in), a duration bias giving `framesPerToken`, and a
// vocoder output whose magnitudes sit near 0.02.
std::vector<float> valuesFor(const std::string& key, const std::vector<std::int64_t>& shape, std::mt19937_64& random,
                             const KokoroConfig& config, double framesPerToken) {
  std::size_t count = 1;
  for (std::int64_t d : shape) count *= static_cast<std::size_t>(d);
  // The first dimension counts outputs, the others multiply to the fan-in: {256, 32, 5} gives 160
  // and a bound of about 0.079. Vectors have no fan-in and use 0.1.
  std::int64_t fanIn = 1;
  for (std::size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
  std::vector<float> values(count);
  const auto fill = [&](float value) { std::fill(values.begin(), values.end(), value); };
  // The constant cases return before anything is drawn, so they do not advance the generator.
  if (endsWith(key, "LayerNorm.weight") || endsWith(key, "layer_norm.weight") || endsWith(key, ".gamma") ||
      key.find(".alpha") != std::string::npos || endsWith(key, "weight_g")) {
    // The small gain keeps the last convolution close to its bias, which sets the output
    // magnitudes.
    fill(key.find("conv_post") != std::string::npos ? 0.05f : 1.0f);
    return values;
  }
  if (endsWith(key, "LayerNorm.bias") || endsWith(key, "layer_norm.bias") || endsWith(key, ".beta")) {
    fill(0.0f);
    return values;
  }
  if (key == "predictor.duration_proj.linear_layer.bias") {
    // The bias is the inverse sigmoid of the probability each of the maxDur outputs should have: 3
    // frames of 50 give p = 0.06 and a bias of about -2.75. The clamp keeps the logarithm finite
    // when framesPerToken is 0 or reaches maxDur.
    const double p = std::clamp(framesPerToken / static_cast<double>(config.maxDur), 0.01, 0.99);
    fill(static_cast<float>(std::log(p / (1 - p))));
    return values;
  }
  const float bound = shape.size() >= 2 ? 1.0f / std::sqrt(static_cast<float>(fanIn)) : 0.1f;
  std::uniform_real_distribution<float> uniform(-bound, bound);
  for (float& v : values) v = uniform(random);
  if (key == "predictor.duration_proj.linear_layer.weight") {
    for (float& v : values) v *= 0.1f;  // durations vary a little around the bias
  }
  if (key == "decoder.generator.conv_post.bias") {
    // Only the first n_fft / 2 + 1 entries hold log magnitudes, 5 for an FFT of 8 and 11 for one
    // of 20; the rest keep their small random values.
    const auto bins = static_cast<std::size_t>(config.istftnet.genIstftNFFT / 2 + 1);
    for (std::size_t i = 0; i < bins && i < values.size(); ++i) values[i] = std::log(0.02f);
  }
  return values;
}

}  // namespace

// Rates 2 and 2 with a hop of 2 make 8 samples per decoder frame, 16 after the decoder's doubling.
// The forward test counts on that factor, so these numbers must change together with it.
json::Json tinyConfig() {
  json::Json plbert{{"hidden_size", 32},        {"num_attention_heads", 2}, {"intermediate_size", 64},
                    {"max_position_embeddings", 512}, {"num_hidden_layers", 2}, {"embedding_size", 16}};
  json::Json istftnet{{"upsample_kernel_sizes", {4, 4}},
                      {"upsample_rates", {2, 2}},
                      {"gen_istft_hop_size", 2},
                      {"gen_istft_n_fft", 8},
                      {"resblock_dilation_sizes", {{1, 3}}},
                      {"resblock_kernel_sizes", {3}},
                      {"upsample_initial_channel", 512}};
  return configWith(std::move(plbert), std::move(istftnet), 32, 8, 1);
}

// Rates 10 and 6 with a hop of 5 make 300 samples per decoder frame, 600 after the doubling, so
// one second at 24 kHz takes 40 duration frames.
json::Json fullSizeConfig() {
  json::Json plbert{{"hidden_size", 768},
                    {"num_attention_heads", 12},
                    {"intermediate_size", 2048},
                    {"max_position_embeddings", 512},
                    {"num_hidden_layers", 12},
                    {"dropout", 0.1}};
  json::Json istftnet{{"upsample_kernel_sizes", {20, 12}},
                      {"upsample_rates", {10, 6}},
                      {"gen_istft_hop_size", 5},
                      {"gen_istft_n_fft", 20},
                      {"resblock_dilation_sizes", {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}}},
                      {"resblock_kernel_sizes", {3, 7, 11}},
                      {"upsample_initial_channel", 512}};
  return configWith(std::move(plbert), std::move(istftnet), 512, 50, 3);
}

// nullopt means that nothing was thrown and equals no kind, so a missing error fails the
// comparison. Exceptions of other types pass through to the caller.
std::optional<KokoroError::Kind> kokoroErrorKind(const std::function<void()>& call) {
  try {
    call();
  } catch (const KokoroError& error) {
    return error.kind();
  }
  return std::nullopt;
}

// Needs the voice file that writeModelDirectory leaves. The values are that voice's whatever
// `voiceID` says, written without a header as little-endian floats: 510 * 256 * 4 = 522240 bytes.
void writeRawVoice(const std::filesystem::path& directory, const std::string& voiceID) {
  const std::vector<float> values =
      array::loadArrayFile(directory / "voices" / "af_heart.safetensors").floats("voice");
  std::filesystem::create_directories(directory / "ANE");
  std::ofstream out(directory / "ANE" / (voiceID + ".bin"), std::ios::binary);
  for (const float value : values) {
    std::uint32_t word = 0;
    std::memcpy(&word, &value, sizeof word);
    const char bytes[4] = {static_cast<char>(word & 0xff), static_cast<char>((word >> 8) & 0xff),
                           static_cast<char>((word >> 16) & 0xff), static_cast<char>((word >> 24) & 0xff)};
    out.write(bytes, 4);
  }
  if (!out) throw std::runtime_error("cannot write the raw voice pack");
}

void useOneComputeThread() { useComputeThreads(1); }

// The setting stays in force after the call, so code that measures another count has to set it
// again.
void useComputeThreads(int threads) { at::set_num_threads(threads); }

std::string checkpointKeyOf(const std::string& key) {
  std::string out = key;
  replaceAll(out, "albertLayerGroups", "albert_layer_groups");
  replaceAll(out, "albertLayers", "albert_layers");
  replaceAll(out, "decoder.asr_res.conv.", "decoder.asr_res.0.");
  // Only keys that start with this prefix are changed; predictor.text_encoder.cnn keeps its names,
  // as parameterKey does not rename there either. A dot must follow the block number, or compare
  // would throw std::out_of_range.
  if (out.rfind("text_encoder.cnn.", 0) == 0) {
    const std::size_t block = out.find('.', std::string("text_encoder.cnn.").size());
    if (out.compare(block, 6, ".conv.") == 0) out.replace(block, 6, ".0.");
    else if (out.compare(block, 6, ".norm.") == 0) out.replace(block, 6, ".1.");
  }
  return out;
}

void writeModelDirectory(const std::filesystem::path& directory, const json::Json& config,
                         const ModelWriteOptions& options) {
  std::filesystem::create_directories(directory / "voices");
  {
    // The inner block closes the stream, and so flushes it, before the network below reads the
    // file.
    std::ofstream out(directory / "config.json", std::ios::binary);
    out << json::dump(config);
    if (!out) throw std::runtime_error("cannot write config.json");
  }
  const KModel shapesOnly(directory / "config.json", std::nullopt, false);
  std::mt19937_64 random(options.seed);
  array::Weights checkpoint;
  // The keys come in registration order, which fixes the random numbers each tensor gets for a
  // given seed.
  for (const auto& [key, shape] : shapesOnly.parameterShapes()) {
    const std::string stored = checkpointKeyOf(key);
    std::vector<float> values = valuesFor(key, shape, random, shapesOnly.config(), options.framesPerToken);
    // The edit sees the stored name, not the parameter key, and works on floats before any
    // narrowing to bfloat16. It must keep the number of values, since the shape is written
    // unchanged.
    if (options.edit) options.edit(stored, values);
    if (options.float32) {
      checkpoint.set(stored, shape, values);
    } else {
      writeBfloat16(checkpoint, stored, shape, values);
    }
  }
  // The pretrained encoder's pooler travels with the checkpoint; the network
  // has no use for it.
  const std::int64_t hidden = shapesOnly.config().plbert.hiddenSize;
  checkpoint.set("bert.pooler.dense.weight", {hidden, hidden}, std::vector<float>(hidden * hidden, 0.0f));
  checkpoint.set("bert.pooler.dense.bias", {hidden}, std::vector<float>(hidden, 0.0f));
  array::saveArrays(directory / "kokoro-v1_0.safetensors", checkpoint);

  array::Weights voice;
  std::uniform_real_distribution<float> styleValue(-0.3f, 0.3f);
  std::vector<float> rows(510 * 256);
  for (float& v : rows) v = styleValue(random);
  voice.set("voice", {510, 1, 256}, rows);
  // The voice has to be written last: the benchmark takes this file as the sign that the folder is
  // complete and then skips writing.
  array::saveArrays(directory / "voices" / "af_heart.safetensors", voice);
}

}  // namespace tolvane::voxmere::testing
