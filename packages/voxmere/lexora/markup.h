// Inline pronunciation markup: [text](feature), where the feature is a stress
// number, /phonemes/ or #number flags#. Preprocessing strips leading
// whitespace and replaces each markup by its visible text, recording what
// the feature asks for over that text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::voxmere::lexora {

struct FeatureSpan {
  struct Stress {
    double value;
  };
  struct PhonemeOverride {
    std::string phonemes;
  };
  struct NumFlags {
    std::string flags;
  };
  using Kind = std::variant<Stress, PhonemeOverride, NumFlags>;

  std::size_t begin;  // UTF-8 byte offsets into the preprocessed text
  std::size_t end;
  Kind kind;
};

struct PreprocessResult {
  std::string text;
  std::vector<FeatureSpan> featureSpans;
};

PreprocessResult preprocess(std::string_view text);
std::optional<FeatureSpan::Kind> parseFeature(std::string_view feature);

}  // namespace tolvane::voxmere::lexora
