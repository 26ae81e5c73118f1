#pragma once

#include <utility>
#include <vector>

#include "engine/model_api/prompt_injection.h"

namespace nerrin {

// What a backend's model allows of an injection.
struct InjectionRules {
  bool bidirectional_images = false;
  bool positions_follow_grids = false;
  int position_offset = 0;
  int deepstack_layers = 0;
};

// Where the rows of an injection go in one prefill.
struct InjectionPlan {
  int base = 0;
  std::vector<int> row_of_position;   // per prompt token; -1 for a normal token
  std::vector<int> attention_limit;   // per prompt token: last position it may see
  int longest_block = 0;
  std::vector<std::pair<int, int>> blocks;  // bidirectional blocks, half-open
  std::vector<int> rotary_positions;  // (temporal, height, width) per token, or empty
  int next_offset = 0;

  // The length of a pass over prompt indexes [start, start + length) cut so
  // that it ends before any bidirectional block it would split.
  int pass_length(int start, int length) const;

  // The injected row for absolute position p, or -1 for a normal token.
  int injected_row(int p) const {
    const int o = p - base;
    return o >= 0 && o < static_cast<int>(row_of_position.size()) ? row_of_position[o] : -1;
  }
};

InjectionPlan plan_injection(const PromptInjection& injection, int base, int count, int hidden_size, int chunk,
                             const InjectionRules& rules);

}  // namespace nerrin
