#pragma once

namespace nerrin::cpu_detail {

// e^x for each of n numbers x <= 0 (or NaN), to within two units in the
// last place; below -87.3 the result is 0. A polynomial in fused
// multiply-adds, the same operations in every instruction set, so the
// vector and the portable forms agree bit for bit.
void exp_nonpositive(const float* x, float* out, int n);

// The largest score of a row in one block of positions and the sum of the
// row's weights e^(score - largest).
struct BlockWeights {
  float max;
  float sum;
};

// Turns the scores s[lo..hi] of one query row (lo <= hi) into softmax
// weights of their block: each is scaled, capped to (-cap, cap) when cap > 0,
// then replaced by e^(score - largest). The sum runs in eight fixed lanes
// (lane = index mod 8) then a fixed tree, so a row's result depends only on
// its own scores and range, never on the rows computed beside it.
// Scores outside [lo, hi] in the eight-number groups touched become 0.
BlockWeights block_weights(float* s, int lo, int hi, float scale, float cap);

}  // namespace nerrin::cpu_detail
