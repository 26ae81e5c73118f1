#pragma once

#include <utility>
#include <vector>

namespace nerrin {

// Image-feature rows to place into the next prefill. Moved, never copied.
struct PromptInjection {
  std::vector<int> positions;         // absolute position of each row
  std::vector<float> feature_rows;    // hidden_size floats per position
  std::vector<std::pair<int, int>> blocks;  // half-open token range of each image
  std::vector<std::pair<int, int>> grids;   // (rows, columns) per block, or empty
  std::vector<std::vector<float>> deepstack;  // per layer, rows shaped like feature_rows

  PromptInjection() = default;
  PromptInjection(PromptInjection&& other) noexcept { *this = std::move(other); }
  PromptInjection& operator=(PromptInjection&& other) noexcept {
    positions = std::exchange(other.positions, {});
    feature_rows = std::exchange(other.feature_rows, {});
    blocks = std::exchange(other.blocks, {});
    grids = std::exchange(other.grids, {});
    deepstack = std::exchange(other.deepstack, {});
    return *this;
  }
  PromptInjection(const PromptInjection&) = delete;
  PromptInjection& operator=(const PromptInjection&) = delete;

  bool empty() const { return positions.empty() && blocks.empty(); }
};

}  // namespace nerrin
