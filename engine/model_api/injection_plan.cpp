/*
 * Turns the image features given with a prompt into per-position tables for a prefill: which
 * feature row replaces a token, how far each position may attend, and which three-axis rotary
 * numbers it gets. Planning validates the input before the tables that depend on it are built, and
 * rejects bad input with an error. Positions in the input are absolute, while the tables are
 * indexed from base. The finished plan can then shorten a prefill pass so that it does not split a
 * bidirectional image.
 */
#include "engine/model_api/injection_plan.h"

#include <algorithm>
#include <string>

#include "engine/core/error.h"

namespace nerrin {

// start counts from base. With base 0 and a block [10, 20), a pass of 8 from 4 would end inside
// the block, so it is cut to 6. A block that begins exactly at start does not shorten the pass.
int InjectionPlan::pass_length(int start, int length) const {
  for (const auto& [block_start, block_end] : blocks) {
    const int s = block_start - base;
    const int e = block_end - base;
    if (start < s && s < start + length && start + length < e) length = s - start;
  }
  return length;
}

InjectionPlan plan_injection(const PromptInjection& injection, int base, int count, int hidden_size, int chunk,
                             const InjectionRules& rules) {
  InjectionPlan plan;
  plan.base = base;
  plan.next_offset = rules.position_offset;
  // With nothing injected the tables stay empty and the offset passes through unchanged.
  if (injection.empty()) return plan;

  if (injection.feature_rows.size() != injection.positions.size() * static_cast<std::size_t>(hidden_size))
    fail("nerrin: injected rows must be hidden_size wide");
  if (!injection.grids.empty() && !rules.positions_follow_grids)
    fail("nerrin: this model's positions do not follow image grids");
  if (static_cast<int>(injection.deepstack.size()) > rules.deepstack_layers)
    fail("nerrin: this model takes deepstack rows for at most " + std::to_string(rules.deepstack_layers) +
         " layers, not " + std::to_string(injection.deepstack.size()));
  for (const auto& layer : injection.deepstack)
    if (layer.size() != injection.feature_rows.size())
      fail("nerrin: each layer's deepstack rows must match the injected rows");
  if (rules.positions_follow_grids && injection.grids.size() != injection.blocks.size())
    fail("nerrin: this model's positions follow each image's grid: give one grid per image block");

  plan.row_of_position.assign(static_cast<std::size_t>(count), -1);
  plan.attention_limit.resize(static_cast<std::size_t>(count));
  // Causal default: each position sees up to itself, as an absolute index.
  for (int i = 0; i < count; ++i) plan.attention_limit[i] = base + i;
  for (std::size_t j = 0; j < injection.positions.size(); ++j) {
    const int p = injection.positions[j];
    if (p < base || p >= base + count) fail("nerrin: image features must fall inside the prefill");
    int& row = plan.row_of_position[p - base];
    // The table starts at -1, so a row already set means a repeated position.
    if (row >= 0) fail("nerrin: an image position is given twice");
    row = static_cast<int>(j);
  }

  std::vector<bool> in_block(static_cast<std::size_t>(count), false);
  for (std::size_t b = 0; b < injection.blocks.size(); ++b) {
    const auto [start, end] = injection.blocks[b];
    if (start < base || start >= end || end > base + count) fail("nerrin: image blocks must fall inside the prefill");
    for (int p = start; p < end; ++p) {
      if (in_block[p - base]) fail("nerrin: image blocks overlap");
      in_block[p - base] = true;
    }
    const int length = end - start;
    if (rules.positions_follow_grids) {
      const auto [rows, columns] = injection.grids[b];
      // The product is taken in 64 bits so that huge grid sides cannot overflow and match by
      // accident.
      if (rows < 1 || columns < 1 || static_cast<long long>(rows) * columns != length)
        fail("nerrin: an image's grid must cover its block's " + std::to_string(length) + " tokens");
    }
    if (rules.bidirectional_images) {
      if (length > chunk)
        fail("nerrin: an image's " + std::to_string(length) + " tokens do not fit one prefill chunk of " +
             std::to_string(chunk));
      // Tokens of one image see each other: in a block [3, 7) the limit is 6 throughout. This is
      // why the block has to fit one chunk.
      for (int p = start; p < end; ++p) plan.attention_limit[p - base] = end - 1;
      plan.longest_block = std::max(plan.longest_block, length - 1);
      // Recorded only for bidirectional images, so pass_length leaves the passes of other models
      // alone.
      plan.blocks.emplace_back(start, end);
    }
  }

  if (rules.positions_follow_grids) {
    // Blocks by their start, to find the block that begins at each index.
    std::vector<int> block_at(static_cast<std::size_t>(count), -1);
    for (std::size_t b = 0; b < injection.blocks.size(); ++b)
      block_at[injection.blocks[b].first - base] = static_cast<int>(b);
    plan.rotary_positions.resize(static_cast<std::size_t>(count) * 3);
    int offset = rules.position_offset;
    for (int l = 0; l < count;) {
      const int n = offset + base + l;
      const int b = block_at[l];
      if (b < 0) {
        if (plan.row_of_position[l] >= 0) fail("nerrin: this model's image features must lie in image blocks");
        // Text carries the same number on the three axes.
        plan.rotary_positions[3 * l] = plan.rotary_positions[3 * l + 1] = plan.rotary_positions[3 * l + 2] = n;
        ++l;
        continue;
      }
      const auto [rows, columns] = injection.grids[b];
      const int cells = rows * columns;
      for (int i = 0; i < cells; ++i) {
        int* r = &plan.rotary_positions[3 * (l + i)];
        r[0] = n;
        // Cells run row by row. A grid of 2 rows and 3 columns at n = 5 gets heights 5, 5, 5, 6,
        // 6, 6 and widths 5, 6, 7, 5, 6, 7.
        r[1] = n + i / columns;
        r[2] = n + i % columns;
      }
      l += cells;
      // Numbering resumes at n plus the longer side, not n plus the cell count. For that grid the
      // offset falls by 3 and the next token gets 8.
      offset += std::max(rows, columns) - cells;
    }
    // Carries the accumulated shift to the tokens that follow this prefill.
    plan.next_offset = offset;
  }
  return plan;
}

}  // namespace nerrin
