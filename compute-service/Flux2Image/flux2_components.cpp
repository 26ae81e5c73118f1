// The parts of the image pipeline that need no tensors: configurations, the
// model directory's checks, the schedule and the prompt's padding.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "compute-service/Flux2Image/flux2_image.h"

namespace tolvane::flux2 {

// Entries count layers from 1, so the default {9, 18, 27} gives 27 and the layers with indices 0
// to 26 are built. The empty check comes first because max_element would return end(), which must
// not be dereferenced.
std::int64_t TextEncoderConfig::layerCount() const {
  return outputLayers.empty() ? 0 : *std::max_element(outputLayers.begin(), outputLayers.end());
}

Shapes Shapes::klein4B() { return Shapes{}; }

// The sizes depend on one another: 4 heads of 8 give the text width 32, the three output layers of
// 32 give the joint width 96, the four axes of 4 fill the transformer's head width 16, and 4
// groups divide both 8 and 16 channels. Change one and its partners must follow.
Shapes Shapes::tiny() {
  Shapes s;
  s.text.vocabSize = 512;
  s.text.hidden = 32;
  s.text.intermediate = 64;
  s.text.heads = 4;
  s.text.kvHeads = 2;
  s.text.headDim = 8;
  s.text.outputLayers = {1, 2, 3};
  s.text.maxTokens = 512;
  s.transformer.numLayers = 1;
  s.transformer.numSingleLayers = 2;
  s.transformer.heads = 2;
  s.transformer.headDim = 16;
  s.transformer.axesDims = {4, 4, 4, 4};
  s.transformer.jointAttentionDim = 3 * 32;
  s.transformer.timestepChannels = 32;
  s.vae.blockOutChannels = {8, 8, 16, 16};
  s.vae.groups = 4;
  return s;
}

ImageError::ImageError(Kind kind, std::string payload, const std::string& message)
    : DomainError(kDomain, static_cast<int>(kind), message), kind_(kind), payload_(std::move(payload)) {}

ImageError ImageError::missingComponent(const std::string& name) {
  return ImageError(Kind::missingComponent, name, "image model component is missing or unreadable: " + name);
}

ImageError ImageError::configMismatch(const std::string& key) {
  return ImageError(Kind::configMismatch, key, "image model configuration does not match at " + key);
}

// Times t fall evenly from 1 to 1/steps and are then bent towards 1 by exp(mu). For 4 steps and
// 4096 tokens mu is about 2.291 and the shift about 9.887, so t = 0.75 becomes 9.887 / (9.887 +
// 1/3) = 0.9674.
FlowSchedule::FlowSchedule(std::int64_t steps, std::int64_t imageSeqLen) {
  const double n = static_cast<double>(steps);
  const double l = static_cast<double>(imageSeqLen);
  const double m200 = 0.00016927 * l + 0.45666666;
  double mu = m200;
  // Up to and including 4300 tokens, mu lies on the straight line through m10 at 10 steps and m200
  // at 200 steps, hence the divisor 190. Longer sequences keep m200 whatever the step count.
  if (imageSeqLen <= 4300) {
    const double m10 = 8.73809524e-05 * l + 1.89833333;
    const double a = (m200 - m10) / 190.0;
    const double b = m200 - 200.0 * a;
    mu = a * n + b;
  }
  const double shift = std::exp(mu);
  for (std::int64_t i = 0; i < steps; ++i) {
    // A single step is handled apart because the formula would divide 0 by 0 and give NaN.
    const double t = steps == 1 ? 1.0 : 1.0 + static_cast<double>(i) * (1.0 / n - 1.0) / (n - 1.0);
    sigmas.push_back(static_cast<float>(shift / (shift + (1.0 / t - 1.0))));
  }
  // Added outside the loop, so a count of zero still yields the single value 0.
  sigmas.push_back(0.0f);
}

PaddedPrompt padPrompt(const std::vector<int>& ids, std::int64_t length, std::int32_t padID) {
  PaddedPrompt out;
  // A negative length is clamped to 0 before the cast, which would otherwise turn it into a huge
  // unsigned count. With 20 ids and length 512, 20 are kept and 492 pads follow.
  const std::size_t kept = std::min(ids.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, length)));
  out.ids.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, length)));
  for (std::size_t i = 0; i < kept; ++i) out.ids.push_back(static_cast<std::int32_t>(ids[i]));
  out.realTokens = static_cast<std::int64_t>(kept);
  while (static_cast<std::int64_t>(out.ids.size()) < length) out.ids.push_back(padID);
  return out;
}

std::string promptTemplate(const std::string& prompt) {
  return "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
}

void ImageComponents::checkConfig(const std::filesystem::path& file,
                                  const std::vector<std::pair<std::string, std::int64_t>>& expected) {
  // The component is named after the folder holding the file, so vae/config.json reports "vae".
  const std::string component = file.parent_path().filename().string();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ImageError::missingComponent(component);
  // Configuration files are a few KiB; a huge one is not a configuration.
  constexpr std::streamoff kMaxConfigBytes = 1 << 20;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 when the seek failed, so the negative test also catches a stream that opened
  // but has no usable size.
  if (size < 0 || size > kMaxConfigBytes) throw ImageError::missingComponent(component);
  in.seekg(0);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const nlohmann::json root = nlohmann::json::parse(text);  // a syntax error passes as the parser's
  if (!root.is_object()) throw ImageError::missingComponent(component);
  // Keys are checked in the order of the expected list, which decides the key reported when
  // several differ.
  for (const auto& [key, value] : expected) {
    const auto found = root.find(key);
    if (found == root.end() || !found->is_number()) throw ImageError::configMismatch(key);
    std::int64_t actual = 0;
    if (found->is_number_float()) {
      const double d = found->get<double>();
      // The range is tested before the cast because converting a NaN or a value outside int64 is
      // undefined. After it, 2000.0 compares as 2000 and 128.9 as 128.
      if (!std::isfinite(d) || std::fabs(d) > 9.0e18) throw ImageError::configMismatch(key);
      actual = static_cast<std::int64_t>(d);
    } else if (found->is_number_unsigned()) {
      const auto u = found->get<std::uint64_t>();
      // The parser stores non-negative integers as unsigned, so one above INT64_MAX is refused
      // here instead of wrapping to a negative number.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw ImageError::configMismatch(key);
      actual = static_cast<std::int64_t>(u);
    } else {
      actual = found->get<std::int64_t>();
    }
    if (actual != value) throw ImageError::configMismatch(key);
  }
}

std::vector<std::pair<std::string, std::int64_t>> ImageComponents::textEncoderKeys() const {
  const TextEncoderConfig& c = shapes.text;
  return {{"hidden_size", c.hidden},         {"intermediate_size", c.intermediate}, {"num_attention_heads", c.heads},
          {"num_key_value_heads", c.kvHeads}, {"head_dim", c.headDim},               {"vocab_size", c.vocabSize}};
}

std::vector<std::pair<std::string, std::int64_t>> ImageComponents::transformerKeys() const {
  const TransformerConfig& c = shapes.transformer;
  return {{"in_channels", c.inChannels},
          {"num_layers", c.numLayers},
          {"num_single_layers", c.numSingleLayers},
          {"num_attention_heads", c.heads},
          {"attention_head_dim", c.headDim},
          {"joint_attention_dim", c.jointAttentionDim},
          {"timestep_guidance_channels", c.timestepChannels},
          {"rope_theta", static_cast<std::int64_t>(c.ropeTheta)}};
}

std::vector<std::pair<std::string, std::int64_t>> ImageComponents::vaeKeys() const {
  const VAEConfig& c = shapes.vae;
  return {{"latent_channels", c.latentChannels}, {"layers_per_block", c.layersPerBlock}, {"norm_num_groups", c.groups}};
}

// The error_code overload makes a failed lookup return false instead of throwing. A loader error
// of the missing kind is translated to carry the component's name; other kinds leave unchanged
// through the bare rethrow.
array::Weights ImageComponents::weights(const std::string& name) const {
  const std::filesystem::path folder = root / name;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) throw ImageError::missingComponent(name);
  try {
    return array::loadArrays(folder);
  } catch (const array::LoadError& e) {
    if (e.kind() == array::LoadError::Kind::missingComponent) throw ImageError::missingComponent(name);
    throw;
  }
}

}  // namespace tolvane::flux2
