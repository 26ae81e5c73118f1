/*
 * Checks parsed JSON objects and converts them into typed records, one static decode per record.
 * Each decode first insists on an object, then reads key by key into a local record, so the first
 * bad key ends the work by exception. Small helpers turn arrays, per-block values and fixed names
 * into C++ values. The UNet decoder must read its channel list first, because that list's length
 * sets how often a single integer is repeated.
 */
#include "packages/sabledraw/configuration.h"

#include <algorithm>

namespace tolvane::sabledraw {
namespace {

using json::Json;
using json::JsonError;

std::vector<std::int64_t> intList(const Json& value, std::string_view key) {
  const Json& array = json::asArray(value, key);
  std::vector<std::int64_t> out;
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    // The index goes into the key, so a bad second entry of block_out_channels is reported as
    // block_out_channels[1].
    out.push_back(json::asInt<std::int64_t>(array[i], std::string(key) + "[" + std::to_string(i) + "]"));
  }
  return out;
}

std::vector<std::string> stringList(const Json& value, std::string_view key) {
  const Json& array = json::asArray(value, key);
  std::vector<std::string> out;
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    out.push_back(json::asString(array[i], std::string(key) + "[" + std::to_string(i) + "]"));
  }
  return out;
}

// A per-block value written either as a list or as one integer for every
// block: the list is used as it is, the integer repeated `blocks` times.
std::vector<std::int64_t> perBlock(const Json& value, std::string_view key, std::size_t blocks) {
  if (value.is_array()) {
    try {
      return intList(value, key);
    } catch (const JsonError&) {
      // A list of something else is reported as a failure to read one integer.
    }
  }
  // An array that failed above also arrives here: asInt refuses it under the plain key, with no
  // index. A valid 2 with three blocks gives {2, 2, 2}.
  return std::vector<std::int64_t>(blocks, json::asInt<std::int64_t>(value, key));
}

// Exact, case-sensitive match. Callers must spell out Enum, since it cannot be deduced from the
// nested braces of `cases`.
template <class Enum>
Enum enumValue(const std::string& text, std::string_view key,
               std::initializer_list<std::pair<const char*, Enum>> cases) {
  for (const auto& [name, value] : cases) {
    if (text == name) return value;
  }
  throw JsonError(JsonError::Kind::outOfRange, std::string(key), "unknown value \"" + text + "\"");
}

}  // namespace

UNetConfiguration UNetConfiguration::decode(const Json& object) {
  json::asObject(object, "");
  UNetConfiguration c;
  c.blockOutChannels = intList(json::required(object, "block_out_channels"), "block_out_channels");
  // The perBlock calls below need this count: [320, 640, 1280] gives 3. An empty list gives 0,
  // which turns single integers into empty lists.
  const std::size_t blocks = c.blockOutChannels.size();
  c.layersPerBlock = perBlock(json::required(object, "layers_per_block"), "layers_per_block", blocks);
  // The format's single integer means that many layers in every block; an
  // absent key means one per block.
  if (const Json* v = json::optional(object, "transformer_layers_per_block")) {
    c.transformerLayersPerBlock = perBlock(*v, "transformer_layers_per_block", blocks);
  } else {
    c.transformerLayersPerBlock.assign(blocks, 1);
  }
  // Only a list from the file can fail here: a single integer and the default both produce exactly
  // `blocks` entries.
  if (c.transformerLayersPerBlock.size() != blocks) {
    throw JsonError(JsonError::Kind::outOfRange, "transformer_layers_per_block",
                    "needs one entry for each of the " + std::to_string(blocks) + " blocks");
  }
  c.numHeads = perBlock(json::required(object, "attention_head_dim"), "attention_head_dim", blocks);
  c.crossAttentionDimension = perBlock(json::required(object, "cross_attention_dim"), "cross_attention_dim", blocks);
  c.upBlockTypes = stringList(json::required(object, "up_block_types"), "up_block_types");
  // ["x", "y", "z"] becomes {"z", "y", "x"}; downBlockTypes below keeps the file's order.
  std::reverse(c.upBlockTypes.begin(), c.upBlockTypes.end());
  // These fallbacks overwrite the member initialisers, so a default changed only in the header
  // would not reach decoded records.
  c.convolutionInKernel = json::optionalInt<std::int64_t>(object, "conv_in_kernel").value_or(3);
  c.convolutionOutKernel = json::optionalInt<std::int64_t>(object, "conv_out_kernel").value_or(3);
  c.midBlockLayers = json::optionalInt<std::int64_t>(object, "mid_block_layers").value_or(2);
  c.inputChannels = json::requireInt<std::int64_t>(object, "in_channels");
  c.outputChannels = json::requireInt<std::int64_t>(object, "out_channels");
  c.normNumGroups = json::requireInt<std::int64_t>(object, "norm_num_groups");
  c.downBlockTypes = stringList(json::required(object, "down_block_types"), "down_block_types");
  c.additionEmbedType = json::optionalString(object, "addition_embed_type");
  c.additionTimeEmbedDimension = json::optionalInt<std::int64_t>(object, "addition_time_embed_dim");
  c.projectionClassEmbeddingsInputDimension =
      json::optionalInt<std::int64_t>(object, "projection_class_embeddings_input_dim");
  return c;
}

CLIPTextModelConfiguration CLIPTextModelConfiguration::decode(const Json& object) {
  json::asObject(object, "");
  CLIPTextModelConfiguration c;
  const std::vector<std::string> architectures = stringList(json::required(object, "architectures"), "architectures");
  // front() below is undefined on an empty vector.
  if (architectures.empty()) {
    throw JsonError(JsonError::Kind::outOfRange, "architectures", "names no architecture");
  }
  // Only the first architecture counts. Without this substring a projection_dim in the file is
  // ignored, and CLIPTextModel then builds no text_projection and returns the pooled state
  // unprojected. With it, a missing projection_dim has the same result and is not an error.
  if (architectures.front().find("WithProjection") != std::string::npos) {
    c.projectionDimensions = json::optionalInt<std::int64_t>(object, "projection_dim");
  }
  // An absent key keeps the member's default, the fast form; an unknown name throws.
  if (const auto act = json::optionalString(object, "hidden_act")) {
    c.hiddenActivation =
        enumValue<ClipActivation>(*act, "hidden_act", {{"quick_gelu", ClipActivation::fast}, {"gelu", ClipActivation::gelu}});
  }
  // CLIPTextModel's constructor later refuses layers, width, positions or vocabulary that are not
  // positive, and MultiHeadAttention::init refuses a width the heads do not divide.
  c.numLayers = json::requireInt<std::int64_t>(object, "num_hidden_layers");
  c.modelDimensions = json::requireInt<std::int64_t>(object, "hidden_size");
  c.numHeads = json::requireInt<std::int64_t>(object, "num_attention_heads");
  c.maxLength = json::requireInt<std::int64_t>(object, "max_position_embeddings");
  c.vocabularySize = json::requireInt<std::int64_t>(object, "vocab_size");
  return c;
}

AutoencoderConfiguration AutoencoderConfiguration::decode(const Json& object) {
  json::asObject(object, "");
  AutoencoderConfiguration c;
  c.inputChannels = json::requireInt<std::int64_t>(object, "in_channels");
  c.outputChannels = json::requireInt<std::int64_t>(object, "out_channels");
  c.latentChannelsIn = json::requireInt<std::int64_t>(object, "latent_channels");
  c.blockOutChannels = intList(json::required(object, "block_out_channels"), "block_out_channels");
  // One integer for the whole network here; the UNet's key of the same name may also be a list.
  c.layersPerBlock = json::requireInt<std::int64_t>(object, "layers_per_block");
  c.normNumGroups = json::requireInt<std::int64_t>(object, "norm_num_groups");
  if (const auto factor = json::optionalDouble(object, "scaling_factor")) c.scalingFactor = static_cast<float>(*factor);
  return c;
}

DiffusionConfiguration DiffusionConfiguration::decode(const Json& object) {
  json::asObject(object, "");
  DiffusionConfiguration c;
  // Unlike hidden_act, the schedule has no fallback: an absent key throws just as an unknown name
  // does.
  c.betaSchedule = enumValue<BetaSchedule>(json::requireString(object, "beta_schedule"), "beta_schedule",
                                           {{"linear", BetaSchedule::linear}, {"scaled_linear", BetaSchedule::scaledLinear}});
  c.betaStart = static_cast<float>(json::requireDouble(object, "beta_start"));
  c.betaEnd = static_cast<float>(json::requireDouble(object, "beta_end"));
  c.trainSteps = json::requireInt<std::int64_t>(object, "num_train_timesteps");
  return c;
}

}  // namespace tolvane::sabledraw
