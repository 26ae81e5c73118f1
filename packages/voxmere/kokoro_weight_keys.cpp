/*
 * Rewrites a checkpoint key step by step on one string, returning early for the pooler keys, which
 * have no counterpart.
 */
#include "packages/voxmere/kokoro_weight_keys.h"

#include <vector>

namespace tolvane::voxmere {
namespace {

// Searching resumes behind the inserted text, so a replacement that contains `from` cannot be
// matched again. `from` must not be empty, since an empty pattern matches at every position.
void replaceEvery(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::string> parameterKey(std::string_view key) {
  if (startsWith(key, "bert.pooler.")) return std::nullopt;
  std::string out(key);
  replaceEvery(out, "albert_layer_groups", "albertLayerGroups");
  replaceEvery(out, "albert_layers", "albertLayers");
  if (startsWith(out, "text_encoder.cnn.")) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= out.size()) {
      const std::size_t end = std::min(out.find('.', begin), out.size());
      if (end > begin) parts.push_back(out.substr(begin, end - begin));  // empty components are dropped
      begin = end + 1;
    }
    // The block's child is the fourth component: "text_encoder.cnn.2.1.gamma" becomes
    // "text_encoder.cnn.2.norm.gamma". Shorter keys and other children keep their names.
    if (parts.size() >= 4) {
      if (parts[3] == "0") parts[3] = "conv";
      else if (parts[3] == "1") parts[3] = "norm";
    }
    out.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : ".") + parts[i];
  }
  replaceEvery(out, "decoder.asr_res.0.", "decoder.asr_res.conv.");
  return out;
}

}  // namespace tolvane::voxmere
