#pragma once

#include <vector>

namespace nerrin {

// The data of an optional weight vector: null when the model has none.
inline const float* data_or_null(const std::vector<float>& v) { return v.empty() ? nullptr : v.data(); }

// Row RMS norm: y = x / sqrt(mean(x^2) + eps), times (offset + w) when w is
// given. The sum of squares is taken in double precision. x and y may alias.
void rms(const float* x, int d, const float* w, float eps, float offset, float* y);

// rms of `rows` consecutive rows of d values (x and y may alias), each row
// exactly as rms gives it alone. The sum of squares is one chain of
// dependent additions per row; four rows' chains go side by side.
void rms_rows(const float* x, int rows, int d, const float* w, float eps, float offset, float* y);

}  // namespace nerrin
