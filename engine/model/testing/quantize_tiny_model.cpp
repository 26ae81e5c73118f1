/*
 * Swaps the eligible weight matrices of a tiny model for packed codes with their scales, plus
 * biases in the affine form, and then adds the matching quantization member to the configuration
 * text. Each matrix is read back as floats before its codes replace it under the same name, so the
 * weights must still be F32 on entry.
 */
#include "engine/model/testing/quantize_tiny_model.h"

#include <string>
#include <vector>

#include "engine/model/config_test_support.h"
#include "engine/testing/quant_packing.h"

namespace nerrin::testing {

void quantize_matrices(TinyModel& model, const QuantizeOptions& options) {
  // MXFP4 fixes both numbers, whatever bits and group_size say.
  const int bits = options.mxfp4 ? 4 : options.bits;
  const int group = options.mxfp4 ? 32 : options.group_size;
  std::vector<std::string> names;
  for (const auto& [name, tensor] : model.tensors())
    if (name.ends_with(".weight") && tensor.shape.size() >= 2 && tensor.shape.back() % group == 0)
      names.push_back(name);
  // The names are gathered beforehand, so this loop does not walk the map it adds scales and
  // biases to.
  for (const std::string& name : names) {
    const std::vector<int64_t> shape = model.tensors().at(name).shape;
    const std::vector<float> values = model.values(name);
    const int64_t cols = shape.back();
    // Leading dimensions fold into rows: {4, 8, 64} is packed as 32 rows of 64.
    const auto rows = static_cast<int64_t>(values.size()) / cols;
    const std::string prefix = name.substr(0, name.size() - std::string(".weight").size());
    std::vector<int64_t> words_shape = shape, groups_shape = shape;
    // 64 columns at 4 bits fill 8 words of 32 bits, and form 2 groups of 32.
    words_shape.back() = cols * bits / 32;
    groups_shape.back() = cols / group;
    if (options.mxfp4) {
      const Mxfp4Weights m = quantize_mxfp4(values, rows, cols);
      model.put_raw(name, {DType::U32, words_shape, raw_bytes(m.words)});
      model.put_raw(prefix + ".scales", {DType::U8, groups_shape, raw_bytes(m.scales)});
      continue;
    }
    const AffineWeights m = quantize_affine(values, rows, cols, bits, group);
    model.put_raw(name, {DType::U32, words_shape, raw_bytes(m.words)});
    model.put_raw(prefix + ".scales", {m.scale_dtype, groups_shape, raw_bytes(m.scales)});
    model.put_raw(prefix + ".biases", {m.scale_dtype, groups_shape, raw_bytes(m.biases)});
  }
  const std::string quantization =
      options.mxfp4 ? R"("quantization":{"mode":"mxfp4","group_size":32,"bits":4})"
                    : R"("quantization":{"group_size":)" + std::to_string(group) + R"(,"bits":)" +
                          std::to_string(bits) + "}";
  // Only the text changes; model.config() still returns what was parsed at construction.
  model.set_config_text(with_members(model.config_text(), quantization));
}

}  // namespace nerrin::testing
