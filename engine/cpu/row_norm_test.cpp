#include "engine/cpu/row_norm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/testing/quant_packing.h"

namespace nerrin {
namespace {

// Rows normed together (side by side, then the rest one by one) must equal
// each row normed alone bit for bit: a batched step's rows decode exactly as
// alone, and prefill's rows as decode's.
TEST(RowNormTest, RowsNormedTogetherEqualEachRowAloneBitForBit) {
  constexpr int d = 96;
  const std::vector<float> weight = testing::random_floats(d, 7);
  for (const int rows : {1, 3, 4, 5, 8, 9}) {
    for (const bool weighted : {false, true}) {
      const std::string what = std::to_string(rows) + " rows" + (weighted ? ", weighted" : "");
      std::vector<float> x = testing::random_floats(static_cast<std::size_t>(rows) * d, 11u + rows);
      // Rows of very different sizes.
      for (int i = 0; i < d; ++i) x[static_cast<std::size_t>(rows / 2) * d + i] *= 1e4f;
      const float* w = weighted ? weight.data() : nullptr;
      std::vector<float> want(x.size()), got(x.size());
      for (int r = 0; r < rows; ++r)
        rms(x.data() + static_cast<std::size_t>(r) * d, d, w, 1e-6f, 1.0f, want.data() + static_cast<std::size_t>(r) * d);
      rms_rows(x.data(), rows, d, w, 1e-6f, 1.0f, got.data());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), x.size() * sizeof(float)), 0) << what;
      // In place, as the decoder norms its rows.
      rms_rows(x.data(), rows, d, w, 1e-6f, 1.0f, x.data());
      EXPECT_EQ(std::memcmp(x.data(), want.data(), x.size() * sizeof(float)), 0) << what << ", in place";
    }
  }
}

}  // namespace
}  // namespace nerrin
