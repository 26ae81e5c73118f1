/*
 * Turns a model folder's config.json into a checked TextEncoderConfig. The read method gets the
 * parsed file from readModelJsonFile, takes each size through encoderSize, then checks what
 * relates or follows them: head split, epsilon and activation. A file or value that fails a check
 * ends in a TextEncoderError, so no partly filled config is returned.
 */
#include <fstream>
#include <sstream>

#include "compute-service/ArrayLibrary/model_json_file.h"
#include "compute-service/ArrayLibrary/text_encoder.h"

namespace tolvane::array {
namespace {

// A null value counts as absent: it takes the fallback if there is one and throws otherwise. The
// accepted range is 1 to limit, both included, so 0 is refused.
std::int64_t encoderSize(const nlohmann::json& config, const char* key, std::int64_t limit,
                         std::optional<std::int64_t> fallback = std::nullopt) {
  const auto found = config.find(key);
  if (found == config.end() || found->is_null()) {
    if (fallback) return *fallback;
    throw TextEncoderError(std::string("text encoder config lacks ") + key);
  }
  if (!found->is_number_integer()) throw TextEncoderError(std::string("text encoder config: ") + key + " is no integer");
  const std::int64_t value = found->get<std::int64_t>();
  if (value < 1 || value > limit) throw TextEncoderError(std::string("text encoder config: ") + key + " out of range");
  return value;
}

}  // namespace

// An absent file gives nullopt and leaves the decision to the caller; a file that exists but is
// too large, cannot be opened or does not parse throws.
std::optional<nlohmann::json> readModelJsonFile(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size > kModelJsonMaxBytes) throw TextEncoderError("model file unreadable or over 1 MiB: " + file.string());
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) throw TextEncoderError("model file unreadable: " + file.string());
  // Parsing runs with exceptions off, so bad text, an empty file included, comes back as a
  // discarded value.
  nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) throw TextEncoderError("model file is not JSON: " + file.string());
  return parsed;
}

TextEncoderConfig TextEncoderConfig::read(const std::filesystem::path& folder) {
  const std::optional<nlohmann::json> file = readModelJsonFile(folder / "config.json");
  if (!file) throw TextEncoderError("text encoder config.json missing");
  const nlohmann::json& config = *file;
  if (!config.is_object()) throw TextEncoderError("text encoder config is not a JSON object");

  TextEncoderConfig c;
  c.vocabSize = encoderSize(config, "vocab_size", 1 << 22);
  c.hiddenSize = encoderSize(config, "hidden_size", 16384);
  c.layers = encoderSize(config, "num_hidden_layers", 128);
  c.heads = encoderSize(config, "num_attention_heads", 256);
  c.intermediateSize = encoderSize(config, "intermediate_size", 65536);
  c.maxPositions = encoderSize(config, "max_position_embeddings", 1 << 16);
  c.typeVocabSize = encoderSize(config, "type_vocab_size", 1024, 2);
  // Attention reshapes the hidden size into heads of equal width: 384 with 12 heads gives 32 each,
  // while 7 heads would leave a remainder.
  if (c.hiddenSize % c.heads != 0) throw TextEncoderError("text encoder config: heads do not divide the hidden size");
  // Unlike the sizes, an explicit null here is an error; only a missing key keeps the default.
  if (const auto eps = config.find("layer_norm_eps"); eps != config.end()) {
    if (!eps->is_number() || !(eps->get<double>() > 0.0) || eps->get<double>() > 1.0)
      throw TextEncoderError("text encoder config: layer_norm_eps out of range");
    c.layerNormEps = eps->get<double>();
  }
  if (const auto act = config.find("hidden_act"); act != config.end() && *act != "gelu")
    throw TextEncoderError("text encoder config: only the exact GELU activation is supported");
  return c;
}

}  // namespace tolvane::array
