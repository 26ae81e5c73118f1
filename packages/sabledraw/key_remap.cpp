/*
 * Turns a checkpoint tensor's name and shape into a parameter path, the reshape to apply and the
 * shape that results. Each of the three entry functions runs the key through its own rule table
 * with renamed(), then looks for special cases in the renamed text, not in the key. In the UNet
 * and VAE functions those cases come before finishedConvolution(), which transposes whatever 4-D
 * shape reaches it. Nothing is kept between calls.
 */
#include "packages/sabledraw/key_remap.h"

#include <functional>
#include <optional>
#include <string_view>

namespace tolvane::sabledraw {
namespace {

// One step of a renaming table. A replace rule changes every occurrence of `from` anywhere in the
// name; a dropPrefix rule acts only at the very start and ignores `to`.
struct RenameRule {
  enum class Kind { replace, dropPrefix } kind;
  std::string_view from;
  std::string_view to;
};

// These match as plain substrings, not as whole path segments, so a new rule must not hit part of
// an unrelated name.
constexpr RenameRule kUNetRules[] = {
    {RenameRule::Kind::replace, "downsamplers.0.conv", "downsample"},
    {RenameRule::Kind::replace, "upsamplers.0.conv", "upsample"},
    {RenameRule::Kind::replace, "mid_block.resnets.0", "mid_blocks.0"},
    {RenameRule::Kind::replace, "mid_block.attentions.0", "mid_blocks.1"},
    {RenameRule::Kind::replace, "mid_block.resnets.1", "mid_blocks.2"},
    {RenameRule::Kind::replace, "to_k", "key_proj"},
    {RenameRule::Kind::replace, "to_out.0", "out_proj"},
    {RenameRule::Kind::replace, "to_q", "query_proj"},
    {RenameRule::Kind::replace, "to_v", "value_proj"},
    {RenameRule::Kind::replace, "ff.net.2", "linear3"},
};

// The prefix rules depend on their order: "encoder." and "embeddings." reach the start of the name
// only once "text_model." is gone.
constexpr RenameRule kClipRules[] = {
    {RenameRule::Kind::dropPrefix, "text_model.", ""},
    {RenameRule::Kind::dropPrefix, "embeddings.", ""},
    {RenameRule::Kind::dropPrefix, "encoder.", ""},
    {RenameRule::Kind::replace, "self_attn.", "attention."},
    {RenameRule::Kind::replace, "q_proj.", "query_proj."},
    {RenameRule::Kind::replace, "k_proj.", "key_proj."},
    {RenameRule::Kind::replace, "v_proj.", "value_proj."},
    {RenameRule::Kind::replace, "mlp.fc1", "linear1"},
    {RenameRule::Kind::replace, "mlp.fc2", "linear2"},
};

// Older checkpoints name the middle attention's projections "query", "key",
// "value" and "proj_attn".
constexpr RenameRule kVaeRules[] = {
    {RenameRule::Kind::replace, "downsamplers.0.conv", "downsample"},
    {RenameRule::Kind::replace, "upsamplers.0.conv", "upsample"},
    {RenameRule::Kind::replace, "to_k", "key_proj"},
    {RenameRule::Kind::replace, "to_out.0", "out_proj"},
    {RenameRule::Kind::replace, "to_q", "query_proj"},
    {RenameRule::Kind::replace, "to_v", "value_proj"},
    {RenameRule::Kind::replace, "mid_block.resnets.0", "mid_blocks.0"},
    {RenameRule::Kind::replace, "mid_block.attentions.0", "mid_blocks.1"},
    {RenameRule::Kind::replace, "mid_block.resnets.1", "mid_blocks.2"},
    {RenameRule::Kind::replace, "mid_blocks.1.key.", "mid_blocks.1.key_proj."},
    {RenameRule::Kind::replace, "mid_blocks.1.query.", "mid_blocks.1.query_proj."},
    {RenameRule::Kind::replace, "mid_blocks.1.value.", "mid_blocks.1.value_proj."},
    {RenameRule::Kind::replace, "mid_blocks.1.proj_attn.", "mid_blocks.1.out_proj."},
};

// `from` must not be empty, because an empty match is found at every position and the loop would
// not end. The search resumes behind the inserted text, so a replacement that contains `from` is
// not replaced again.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Applies the rules in table order, each to the result of the one before. The VAE table relies on
// this: "mid_block.attentions.0.key." first becomes "mid_blocks.1.key.", which a later rule turns
// into "mid_blocks.1.key_proj.".
template <std::size_t N>
std::string renamed(std::string name, const RenameRule (&rules)[N]) {
  for (const RenameRule& rule : rules) {
    if (rule.kind == RenameRule::Kind::replace) {
      name = replaceAll(std::move(name), rule.from, rule.to);
    } else if (name.starts_with(rule.from)) {
      name.erase(0, rule.from.size());
    }
  }
  return name;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// {320, 640, 1, 1} becomes {320, 640}. Leading axes of length 1 go too, and a shape made only of
// ones ends up empty.
Shape squeezed(const Shape& shape) {
  Shape out;
  for (const std::int64_t n : shape)
    if (n != 1) out.push_back(n);
  return out;
}

// The channels-last transpose of a 4-D kernel that has not been squeezed.
RemappedTensor finishedConvolution(std::string path, TensorReshape reshape, Shape shape) {
  // {320, 4, 3, 3} becomes {320, 3, 3, 4}. Shapes of another rank, such as biases and linear
  // weights, pass unchanged.
  if (reshape == TensorReshape::none && shape.size() == 4)
    return {std::move(path), TensorReshape::kernelToChannelsLast, {shape[0], shape[2], shape[3], shape[1]}};
  return {std::move(path), reshape, std::move(shape)};
}

}  // namespace

std::vector<RemappedTensor> unetRemap(const std::string& key, const Shape& shape) {
  std::string name = renamed(key, kUNetRules);
  if (contains(name, "ff.net.0")) {
    Shape half = shape;
    // Only axis 0 is halved: {2560, 320} gives {1280, 320}, and the bias {2560} gives {1280}.
    if (!half.empty()) half[0] /= 2;
    // `name` is copied, not moved, since both entries are built from it.
    return {{replaceAll(name, "ff.net.0.proj", "linear1"), TensorReshape::firstHalf, half},
            {replaceAll(name, "ff.net.0.proj", "linear2"), TensorReshape::secondHalf, half}};
  }
  // A shortcut weight is squeezed whatever its rank, but proj_in and proj_out only when 4-D, as
  // they may already be linear weights. Without this test a 1x1 kernel would be transposed to
  // {320, 1, 1, 640}.
  const bool squeeze = contains(name, "conv_shortcut.weight") ||
                       (shape.size() == 4 && (contains(name, "proj_in") || contains(name, "proj_out")));
  if (squeeze) return {{std::move(name), TensorReshape::squeeze, squeezed(shape)}};
  return {finishedConvolution(std::move(name), TensorReshape::none, shape)};
}

std::vector<RemappedTensor> vaeRemap(const std::string& key, const Shape& shape) {
  std::string name = renamed(key, kVaeRules);
  // The substring also matches "post_quant_conv", and biases take this path too, where squeezing
  // {4} changes nothing.
  if (contains(name, "quant_conv")) {
    return {{replaceAll(name, "quant_conv", "quant_proj"), TensorReshape::squeeze, squeezed(shape)}};
  }
  if (contains(name, "conv_shortcut.weight")) return {{std::move(name), TensorReshape::squeeze, squeezed(shape)}};
  return {finishedConvolution(std::move(name), TensorReshape::none, shape)};
}

std::vector<RemappedTensor> clipRemap(const std::string& key, const Shape& shape) {
  std::string name = renamed(key, kClipRules);
  // The comparison is made after the prefixes are dropped, and on the whole name, so
  // "position_embedding.weight" is kept.
  if (name == "position_ids") return {};
  return {{std::move(name), TensorReshape::none, shape}};
}

}  // namespace tolvane::sabledraw
