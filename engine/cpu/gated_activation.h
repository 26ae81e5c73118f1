#pragma once

#include <cstddef>

namespace nerrin::cpu_detail {

// gate[i] = up[i] * silu(gate[i]) over count cells, the exponential taken in
// double precision and rounded once to float: a few vector operations per
// cell instead of a library call, within a rounding of the library's
// single-precision exponential. The same steps on every CPU, vector or
// scalar, so any split of the cells gives the same bits.
void silu_gated(float* gate, const float* up, std::size_t count);

}  // namespace nerrin::cpu_detail
