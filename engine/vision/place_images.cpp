/*
 * Checks that the image tokens in a prompt and the encoded image rows agree, then packs them into
 * one injection. A first pass collects the token indexes and validates each size; the second pass
 * relies on those checks to index without testing again. Images take the token slots in order, so
 * `features` must be listed in the order the images appear in the prompt.
 */
#include "engine/vision/place_images.h"

#include <string>

#include "engine/core/error.h"

namespace nerrin {

PromptInjection place_images(const std::vector<int>& prompt, std::int32_t offset, std::int32_t image_token,
                             std::int32_t row_width, const std::vector<ImageFeatures>& features,
                             const std::vector<std::pair<std::int32_t, std::int32_t>>& grids) {
  if (!grids.empty() && grids.size() != features.size()) fail("nerrin: give one token grid per image");
  std::vector<std::int32_t> slots;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] == image_token) slots.push_back(static_cast<std::int32_t>(i));
  }
  std::int64_t total = 0;
  for (const ImageFeatures& f : features) {
    if (row_width <= 0 || f.rows.empty() || f.rows.size() % static_cast<std::size_t>(row_width) != 0) {
      fail("nerrin: image features have the wrong size");
    }
    // The first image sets the number of deepstack layers. The second pass sizes the output from
    // it and indexes it by layer, so each image must have the same count.
    if (f.deepstack.size() != features.front().deepstack.size()) fail("nerrin: images differ in their deepstack layers");
    for (const auto& set : f.deepstack) {
      if (set.size() != f.rows.size()) fail("nerrin: deepstack rows have the wrong size");
    }
    total += static_cast<std::int64_t>(f.rows.size() / static_cast<std::size_t>(row_width));
  }
  // Together with the non-empty row check, this equality keeps `slots[cursor]` and the last slot
  // of each image in range below.
  if (static_cast<std::int64_t>(slots.size()) != total) {
    fail("nerrin: the prompt has " + std::to_string(slots.size()) + " image tokens for " +
         std::to_string(features.size()) + " image(s) of " + std::to_string(total) + " tokens in all");
  }
  PromptInjection injection;
  if (!features.empty()) injection.deepstack.resize(features.front().deepstack.size());
  std::size_t row_floats = 0;
  for (const ImageFeatures& f : features) row_floats += f.rows.size();
  injection.feature_rows.reserve(row_floats);
  injection.positions.reserve(slots.size());
  std::size_t cursor = 0;
  for (const ImageFeatures& f : features) {
    std::int32_t n = static_cast<std::int32_t>(f.rows.size() / static_cast<std::size_t>(row_width));
    std::int32_t p = slots[cursor];
    // Slots ascend without repeats, so comparing the last one is enough to prove the run has no
    // gap. With slots 1 2 3 4 6 7 and images of 2 then 4 tokens, the second starts at 3 and should
    // end at 6, but its last slot is 7.
    if (slots[cursor + static_cast<std::size_t>(n) - 1] != p + n - 1) {
      fail("nerrin: each image's tokens must be contiguous");
    }
    injection.blocks.emplace_back(p + offset, p + offset + n);
    for (std::int32_t k = 0; k < n; ++k) injection.positions.push_back(p + offset + k);
    injection.feature_rows.insert(injection.feature_rows.end(), f.rows.begin(), f.rows.end());
    for (std::size_t layer = 0; layer < f.deepstack.size(); ++layer) {
      auto& out = injection.deepstack[layer];
      out.insert(out.end(), f.deepstack[layer].begin(), f.deepstack[layer].end());
    }
    cursor += static_cast<std::size_t>(n);
  }
  injection.grids = grids;
  return injection;
}

}  // namespace nerrin
