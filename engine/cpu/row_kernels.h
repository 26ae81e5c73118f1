#pragma once

namespace nerrin::cpu_detail {

// Dot product of d floats in eight fixed lanes summed in a fixed order, so
// the result does not depend on how work is split over threads.
float dot(const float* a, const float* b, int d);

// out += w * v over d floats, with fused multiply-adds.
void add_scaled(float w, const float* v, float* out, int d);

}  // namespace nerrin::cpu_detail
