#include "engine/core/matrix_products.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/amx_products.h"
#include "engine/core/error.h"
#include "engine/core/half.h"
#include "engine/core/product_kernels.h"
#include "engine/testing/quant_packing.h"
#include "engine/testing/safetensors_writer.h"

namespace nerrin {
namespace {

using testing::AffineWeights;
using testing::Mxfp4Weights;

Linear affine_view(const AffineWeights& m) {
  Linear l;
  l.name = "test";
  l.rows = m.rows;
  l.cols = m.cols;
  l.bits = m.bits;
  l.group_size = m.group_size;
  l.codes = m.words.data();
  l.scales = m.scales.data();
  l.biases = m.biases.data();
  l.scale_dtype = m.scale_dtype;
  return l;
}

Linear mxfp4_view(const Mxfp4Weights& m) {
  Linear l;
  l.name = "test";
  l.rows = m.rows;
  l.cols = m.cols;
  l.bits = 4;
  l.group_size = 32;
  l.mxfp4 = 1;
  l.codes = m.words.data();
  l.mx_scales = m.scales.data();
  return l;
}

Linear dense_view(const std::vector<std::uint16_t>& halves, DType dtype, std::int64_t rows, std::int64_t cols) {
  Linear l;
  l.name = "test";
  l.rows = rows;
  l.cols = cols;
  l.dense = reinterpret_cast<const std::uint8_t*>(halves.data());
  l.dense_dtype = dtype;
  return l;
}

// Dequantize-then-dot in double precision: the mathematical value.
std::vector<double> exact_products(const Linear& m, const std::vector<float>& x) {
  std::vector<double> y(static_cast<std::size_t>(m.rows));
  std::vector<float> row(static_cast<std::size_t>(m.cols));
  for (std::int64_t r = 0; r < m.rows; ++r) {
    dequantize_row(m, r, row.data());
    double sum = 0;
    for (std::int64_t k = 0; k < m.cols; ++k) sum += static_cast<double>(row[k]) * x[k];
    y[r] = sum;
  }
  return y;
}

// Sum of |w| * |x|: single-precision rounding is relative to this.
std::vector<double> magnitudes(const Linear& m, const std::vector<float>& x) {
  std::vector<double> y(static_cast<std::size_t>(m.rows));
  std::vector<float> row(static_cast<std::size_t>(m.cols));
  for (std::int64_t r = 0; r < m.rows; ++r) {
    dequantize_row(m, r, row.data());
    double sum = 0;
    for (std::int64_t k = 0; k < m.cols; ++k) sum += std::fabs(static_cast<double>(row[k]) * x[k]);
    y[r] = sum;
  }
  return y;
}

void expect_close_to_dequantized_dot(const Linear& m, const std::vector<float>& x, const std::vector<float>& y,
                                     const std::string& what) {
  auto exact = exact_products(m, x);
  auto scale = magnitudes(m, x);
  for (std::int64_t r = 0; r < m.rows; ++r) {
    // A few ulps of single precision per accumulated term, relative to the terms.
    double tolerance = 1e-5 * (scale[r] + 1.0);
    ASSERT_NEAR(y[r], exact[r], tolerance) << what << ", row " << r;
  }
}

TEST(MatvecTest, AffineEveryWidthScaleTypeAndGroupSizeMatchesDequantizedDot) {
  ThreadPool pool(3);
  struct Shape {
    int group_size;
    std::int64_t cols;
  };
  for (DType scale_dtype : {DType::BF16, DType::F16}) {
    for (int bits : {2, 3, 4, 5, 6, 8}) {
      std::vector<Shape> shapes = {{32, 96}, {64, 256}, {128, 256}};
      if (32 % bits == 0 || bits == 2) shapes.push_back({16, 80});  // groups that are not whole 32-code blocks
      for (Shape shape : shapes) {
        if (shape.group_size * bits % 32 != 0) continue;
        const std::int64_t rows = 150;  // several 64-row slices and a ragged tail of lanes
        auto weights = testing::random_floats(static_cast<std::size_t>(rows * shape.cols), 1000u + bits);
        AffineWeights stored = testing::quantize_affine(weights, rows, shape.cols, bits, shape.group_size, scale_dtype);
        Linear m = affine_view(stored);
        auto x = testing::random_floats(static_cast<std::size_t>(shape.cols), 2000u + bits);
        const std::string what = std::to_string(bits) + " bits, group " + std::to_string(shape.group_size) +
                                 (scale_dtype == DType::BF16 ? ", BF16" : ", F16");
        std::vector<float> y(rows, NAN);
        matvec(m, x.data(), y.data(), pool);
        expect_close_to_dequantized_dot(m, x, y, what);
        // The batched product decodes rows instead; its second input block too.
        std::vector<float> xs = x;
        xs.insert(xs.end(), x.rbegin(), x.rend());
        std::vector<float> ys(2 * rows, NAN);
        matmul(m, xs.data(), 2, ys.data(), pool);
        expect_close_to_dequantized_dot(m, x, std::vector<float>(ys.begin(), ys.begin() + rows), what + ", matmul");
        expect_close_to_dequantized_dot(m, std::vector<float>(x.rbegin(), x.rend()),
                                        std::vector<float>(ys.begin() + rows, ys.end()), what + ", matmul input 2");
      }
    }
  }
}

TEST(MatvecTest, Mxfp4MatchesDequantizedDot) {
  ThreadPool pool(4);
  const std::int64_t rows = 77, cols = 192;
  Mxfp4Weights stored = testing::quantize_mxfp4(testing::random_floats(rows * cols, 5, -3, 3), rows, cols);
  Linear m = mxfp4_view(stored);
  auto x = testing::random_floats(cols, 6);
  std::vector<float> y(rows, NAN);
  matvec(m, x.data(), y.data(), pool);
  expect_close_to_dequantized_dot(m, x, y, "mxfp4");
  std::vector<float> xs = x;
  xs.insert(xs.end(), x.begin(), x.end());
  xs.insert(xs.end(), x.begin(), x.end());
  std::vector<float> ys(3 * rows, NAN);
  matmul(m, xs.data(), 3, ys.data(), pool);
  for (int k = 0; k < 3; ++k) {
    expect_close_to_dequantized_dot(m, x, std::vector<float>(ys.begin() + k * rows, ys.begin() + (k + 1) * rows), "mxfp4 matmul");
  }
}

TEST(MatvecTest, DocumentedSmallCases) {
  ThreadPool pool(2);
  std::vector<float> ones(64, 1.0f);
  for (DType scale_dtype : {DType::BF16, DType::F16}) {
    std::vector<std::uint32_t> codes(64, 3);
    const float scale[] = {0.5f}, bias[] = {-1.0f};
    AffineWeights stored = testing::affine_from_codes(codes, 1, 64, 4, 64, scale, bias, scale_dtype);
    float y = 0;
    matvec(affine_view(stored), ones.data(), &y, pool);
    EXPECT_EQ(y, 32.0f);  // 0.5 * 3 * 64 - 64
  }
  Mxfp4Weights mx;
  mx.rows = 1;
  mx.cols = 32;
  mx.words = testing::pack_mxfp4_codes(std::vector<std::uint8_t>(32, 2), 1, 32);
  mx.scales = {128};
  float y = 0;
  matvec(mxfp4_view(mx), ones.data(), &y, pool);
  EXPECT_EQ(y, 64.0f);  // 2 * 1.0 * 32
}

TEST(MatvecTest, GroupSumsAddEachGroupsInputsInIndexOrder) {
  // Row r has scale 0 and bias 1 in group r alone, so it returns the sum of
  // group r's inputs exactly as the products take it. The inputs mix
  // magnitudes, so any other order of additions rounds differently.
  ThreadPool pool(2);
  for (const int size : {32, 64, 128})
    for (const std::int64_t groups : {1, 7, 8, 9, 17}) {
      const std::int64_t cols = groups * size;
      std::vector<float> x(static_cast<std::size_t>(cols));
      for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(static_cast<int>(i * 7919 % 1000) - 500) * (i % 3 == 0 ? 1e3f : 1e-2f);
      std::vector<float> scales(static_cast<std::size_t>(groups * groups), 0.0f), biases(scales.size(), 0.0f);
      for (std::int64_t r = 0; r < groups; ++r) biases[static_cast<std::size_t>(r * groups + r)] = 1.0f;
      const std::vector<std::uint32_t> codes(static_cast<std::size_t>(groups * cols), 0);
      const AffineWeights stored = testing::affine_from_codes(codes, groups, cols, 4, size, scales, biases, DType::BF16);
      for (const DecodeInputs inputs : {DecodeInputs::Float, DecodeInputs::Int8}) {
        std::vector<float> y(static_cast<std::size_t>(groups));
        matvec(affine_view(stored), x.data(), y.data(), pool, inputs);
        for (std::int64_t g = 0; g < groups; ++g) {
          float sum = 0;
          for (int k = 0; k < size; ++k) sum = sum + x[static_cast<std::size_t>(g * size + k)];
          EXPECT_EQ(y[static_cast<std::size_t>(g)], sum) << "group size " << size << ", " << groups << " groups, group " << g
                                                         << (inputs == DecodeInputs::Int8 ? ", int8" : "");
        }
      }
    }
}

TEST(MatvecTest, ThreeBitCodesStraddlingWordsMatchDequantizedDot) {
  ThreadPool pool(1);
  std::vector<std::uint32_t> codes(32);
  for (std::size_t k = 0; k < 32; ++k) codes[k] = static_cast<std::uint32_t>(7 - k % 8);
  const float scale[] = {0.25f}, bias[] = {0.5f};
  AffineWeights stored = testing::affine_from_codes(codes, 1, 32, 3, 32, scale, bias);
  Linear m = affine_view(stored);
  std::vector<float> x(32);
  for (std::size_t k = 0; k < 32; ++k) x[k] = static_cast<float>(k);
  float y = 0;
  matvec(m, x.data(), &y, pool);
  double expected = 0;
  for (std::size_t k = 0; k < 32; ++k) expected += (0.25 * codes[k] + 0.5) * x[k];
  EXPECT_EQ(y, expected);  // all partial sums are exact here
}

TEST(MatvecTest, EdgeShapes) {
  ThreadPool pool(2);
  std::vector<float> x(64, 1.0f);
  std::vector<float> y = {7.0f, 7.0f};
  Linear empty;
  empty.cols = 64;
  matvec(empty, x.data(), y.data(), pool);
  matmul(empty, x.data(), 1, y.data(), pool);
  EXPECT_EQ(y, (std::vector<float>{7.0f, 7.0f}));

  // Fewer inputs than one group: no whole group, so zero.
  AffineWeights narrow = testing::quantize_affine(testing::random_floats(2 * 32, 1), 2, 32, 4, 32);
  Linear short_rows = affine_view(narrow);
  short_rows.group_size = 64;
  matvec(short_rows, x.data(), y.data(), pool);
  EXPECT_EQ(y, (std::vector<float>{0.0f, 0.0f}));

  std::vector<std::uint16_t> none;
  y = {7.0f, 7.0f};
  matvec(dense_view(none, DType::BF16, 2, 0), x.data(), y.data(), pool);
  EXPECT_EQ(y, (std::vector<float>{0.0f, 0.0f}));
}

TEST(MatmulTest, OneInputIsExactlyMatvec) {
  ThreadPool pool(4);
  AffineWeights stored = testing::quantize_affine(testing::random_floats(200 * 128, 8), 200, 128, 5, 64);
  Mxfp4Weights mx = testing::quantize_mxfp4(testing::random_floats(200 * 128, 9), 200, 128);
  auto x = testing::random_floats(128, 10);
  for (const Linear& m : {affine_view(stored), mxfp4_view(mx)}) {
    std::vector<float> a(200), b(200);
    matvec(m, x.data(), a.data(), pool);
    matmul(m, x.data(), 1, b.data(), pool);
    EXPECT_EQ(a, b);
  }
}

TEST(MatmulTest, SeveralInputsWriteBlocksInInputOrder) {
  ThreadPool pool(3);
  const std::int64_t rows = 45, cols = 131;  // ragged lanes and a dot-product tail
  std::vector<std::uint16_t> halves(rows * cols);
  auto values = testing::random_floats(halves.size(), 12);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = testing::float_to_f16(values[i]);
  Linear m = dense_view(halves, DType::F16, rows, cols);
  for (std::int64_t n : {2, 3, 6}) {
    auto x = testing::random_floats(static_cast<std::size_t>(n * cols), 13);
    std::vector<float> y(static_cast<std::size_t>(n * rows), NAN);
    matmul(m, x.data(), n, y.data(), pool);
    for (std::int64_t k = 0; k < n; ++k) {
      std::vector<float> xk(x.begin() + k * cols, x.begin() + (k + 1) * cols);
      std::vector<float> yk(y.begin() + k * rows, y.begin() + (k + 1) * rows);
      expect_close_to_dequantized_dot(m, xk, yk, "input " + std::to_string(k) + " of " + std::to_string(n));
    }
  }
  std::vector<float> untouched = {5.0f};
  matmul(m, nullptr, 0, untouched.data(), pool);
  EXPECT_EQ(untouched[0], 5.0f);
}

// A batched decode step: a few inputs through affine rows must give each
// input exactly its matrix-vector product, whatever the width, scale type,
// group size, ragged row count or number of inputs (across the switch to
// decoded panels, where only closeness holds).
TEST(MatmulTest, FewAffineInputsEqualTheirMatvecsBitForBit) {
  ThreadPool pool(3);
  const std::int64_t rows = 53, cols = 128;  // 53: three lane blocks and a ragged tail
  struct Case {
    int bits;
    int group_size;
    DType scales;
  };
  const Case cases[] = {{4, 64, DType::F16}, {4, 32, DType::BF16}, {3, 64, DType::F16}, {5, 32, DType::F16},
                        {6, 64, DType::BF16}, {8, 64, DType::F16}, {2, 32, DType::F16}, {4, 128, DType::F16}};
  for (const Case& c : cases) {
    AffineWeights stored = testing::quantize_affine(testing::random_floats(rows * cols, 21), rows, cols, c.bits,
                                                    c.group_size, c.scales);
    const Linear m = affine_view(stored);
    for (std::int64_t n = 2; n <= 9; ++n) {
      const std::string what = std::to_string(c.bits) + " bits, group " + std::to_string(c.group_size) + ", " +
                               std::to_string(n) + " inputs";
      auto x = testing::random_floats(static_cast<std::size_t>(n * cols), 22);
      std::vector<float> y(static_cast<std::size_t>(n * rows), NAN);
      matmul(m, x.data(), n, y.data(), pool);
      for (std::int64_t k = 0; k < n; ++k) {
        const std::vector<float> xk(x.begin() + k * cols, x.begin() + (k + 1) * cols);
        const std::vector<float> yk(y.begin() + k * rows, y.begin() + (k + 1) * rows);
        std::vector<float> alone(static_cast<std::size_t>(rows));
        matvec(m, xk.data(), alone.data(), pool);
        if (n <= 8) EXPECT_EQ(yk, alone) << what << ", input " << k;
        else expect_close_to_dequantized_dot(m, xk, yk, what);
      }
    }
  }
}

TEST(MatmulTest, DenseBf16AgreesWithMatvecOnExactProducts) {
  ThreadPool pool(2);
  const std::int64_t rows = 20, cols = 40;
  std::vector<std::uint16_t> halves(rows * cols);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = testing::float_to_bf16(static_cast<float>(i % 7) - 3.0f);
  Linear m = dense_view(halves, DType::BF16, rows, cols);
  std::vector<float> x(2 * cols);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 5) * 0.5f;
  std::vector<float> single(rows), batched(2 * rows);
  matvec(m, x.data(), single.data(), pool);
  matmul(m, x.data(), 2, batched.data(), pool);
  EXPECT_EQ(single, std::vector<float>(batched.begin(), batched.begin() + rows));
}

// A matrix of every stored kind over 256 columns (4- and 3-bit affine, an
// empty one, MXFP4, dense bf16) with the given rows; the views read this.
struct EveryKind {
  EveryKind(std::int64_t four_rows, std::int64_t three_rows, std::int64_t mx_rows, std::int64_t dense_rows,
            unsigned seed)
      : four(testing::quantize_affine(testing::random_floats(static_cast<std::size_t>(four_rows * 256), seed), four_rows,
                                      256, 4, 64, DType::BF16)),
        three(testing::quantize_affine(testing::random_floats(static_cast<std::size_t>(three_rows * 256), seed + 1),
                                       three_rows, 256, 3, 32, DType::F16)),
        mx(testing::quantize_mxfp4(testing::random_floats(static_cast<std::size_t>(mx_rows * 256), seed + 2), mx_rows,
                                   256)),
        halves(static_cast<std::size_t>(dense_rows * 256)),
        dense_rows(dense_rows) {
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = testing::float_to_bf16(static_cast<float>(i % 7) - 3.0f);
  }
  std::vector<Linear> views() const {
    Linear empty;
    empty.cols = 256;
    return {affine_view(four), affine_view(three), empty, mxfp4_view(mx), dense_view(halves, DType::BF16, dense_rows, 256)};
  }
  AffineWeights four, three;
  Mxfp4Weights mx;
  std::vector<std::uint16_t> halves;
  std::int64_t dense_rows;
};

TEST(MatmulAllTest, JointProductsEqualSeparateOnes) {
  // Every kind of stored matrix, rows that do not fill whole slices, and an
  // empty matrix in the middle.
  const EveryKind kinds(150, 70, 40, 33, 40);
  const std::vector<Linear> matrices = kinds.views();
  auto x = testing::random_floats(3 * 256, 43);
  ThreadPool pool(4);
  for (std::int64_t n : {1, 3}) {
    std::vector<std::vector<float>> joint, alone;
    std::vector<Product> products;
    for (const Linear& m : matrices) {
      joint.emplace_back(static_cast<std::size_t>(std::max<std::int64_t>(m.rows, 1) * n), NAN);
      alone.emplace_back(joint.back());
    }
    for (std::size_t i = 0; i < matrices.size(); ++i) {
      products.push_back({&matrices[i], x.data(), joint[i].data()});
      matmul(matrices[i], x.data(), n, alone[i].data(), pool);
    }
    matmul_all(products, n, pool);
    for (std::size_t i = 0; i < matrices.size(); ++i) {
      // NaN never equals itself: compare the bits, which also covers untouched outputs.
      ASSERT_EQ(joint[i].size(), alone[i].size());
      EXPECT_EQ(std::memcmp(joint[i].data(), alone[i].data(), joint[i].size() * sizeof(float)), 0)
          << "product " << i << ", n " << n;
    }
  }
}

// matvec_pair on `first` and `second`: both results as wanted, and every row
// handed on exactly once, with both its results there by then.
void expect_pair_rows_handed_on_once(const Linear& first, const Linear& second, const std::vector<float>& x,
                                     ThreadPool& pool, DecodeInputs inputs, const std::vector<float>& want_a,
                                     const std::vector<float>& want_b, const std::string& what) {
  std::vector<float> got_a(want_a.size(), NAN), got_b(want_a.size(), NAN);
  std::vector<std::atomic<int>> done(want_a.size());
  std::atomic<bool> ready{true};
  matvec_pair(first, second, x.data(), got_a.data(), got_b.data(), pool, inputs, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      // Both results of the row are there when it is handed on.
      if (std::isnan(got_a[r]) || std::isnan(got_b[r])) ready = false;
      ++done[r];
    }
  });
  EXPECT_EQ(got_a, want_a) << what;
  EXPECT_EQ(got_b, want_b) << what;
  EXPECT_TRUE(ready) << what;
  EXPECT_TRUE(std::all_of(done.begin(), done.end(), [](const std::atomic<int>& n) { return n == 1; })) << what;
}

// A pool that computes pieces again (as for a thread that lost its core)
// must give every one-input product, joint or paired, the rows of a pool that
// does not, bit for bit, and hand each paired range on exactly once. Here
// the caller computes again every piece it finds on another thread, so the
// two computations of a piece race to publish it.
TEST(MatmulAllTest, PiecesComputedAgainGiveTheSameRowsBitForBit) {
  const EveryKind kinds(1000, 70, 200, 130, 50);
  AffineWeights eight = testing::quantize_affine(testing::random_floats(300 * 256, 53), 300, 256, 8, 64, DType::BF16);
  AffineWeights up = testing::quantize_affine(testing::random_floats(1000 * 256, 54), 1000, 256, 4, 64, DType::BF16);
  std::vector<Linear> matrices = kinds.views();
  matrices.push_back(affine_view(eight));
  const Linear gate = affine_view(kinds.four), second = affine_view(up);
  const auto x = testing::random_floats(256, 55);
  // After the matrices: a late computation may still read them until the
  // pool is gone.
  ThreadPool plain(4), redo(4, true);
  ThreadPool::redo_at_once_for_testing = true;
  for (const DecodeInputs inputs : {DecodeInputs::Float, DecodeInputs::Int8}) {
    const std::string what = inputs == DecodeInputs::Int8 ? "8-bit inputs" : "float inputs";
    std::vector<std::vector<float>> want;
    std::vector<Product> products;
    for (const Linear& m : matrices) want.emplace_back(static_cast<std::size_t>(std::max<std::int64_t>(m.rows, 1)), NAN);
    for (std::size_t i = 0; i < matrices.size(); ++i) products.push_back({&matrices[i], x.data(), want[i].data()});
    matmul_all(products, 1, plain, inputs);
    std::vector<float> want_gate(1000), want_up(1000);
    matvec_pair(gate, second, x.data(), want_gate.data(), want_up.data(), plain, inputs, [](std::size_t, std::size_t) {});
    for (int round = 0; round < 20; ++round) {
      std::vector<std::vector<float>> got;
      for (const auto& w : want) got.emplace_back(w.size(), NAN);
      for (std::size_t i = 0; i < matrices.size(); ++i) products[i].y = got[i].data();
      matmul_all(products, 1, redo, inputs);
      for (std::size_t i = 0; i < matrices.size(); ++i)
        EXPECT_EQ(std::memcmp(got[i].data(), want[i].data(), got[i].size() * sizeof(float)), 0)
            << "product " << i << ", " << what;
      expect_pair_rows_handed_on_once(gate, second, x, redo, inputs, want_gate, want_up, what);
    }
  }
  ThreadPool::redo_at_once_for_testing = false;
}

// A step on each range of output rows as the product hands it over (the
// residual add or the best logit of a batched step) sees every input's
// results there already written, gets every row once, and leaves the
// results matmul's: one input and a batched step's few on floats and on
// 8-bit inputs (whose 4-bit rows may start inside a block of eight), past
// the few, codes without an 8-bit form, and a dense matrix.
TEST(MatmulThenTest, EachRangeIsHandedOverFinishedOnceAndTheResultsAreMatmuls) {
  AffineWeights four = testing::quantize_affine(testing::random_floats(300 * 256, 80), 300, 256, 4, 64, DType::BF16);
  AffineWeights eight = testing::quantize_affine(testing::random_floats(77 * 128, 81), 77, 128, 8, 32, DType::F16);
  AffineWeights three = testing::quantize_affine(testing::random_floats(90 * 128, 82), 90, 128, 3, 64, DType::F16);
  std::vector<std::uint16_t> halves(40 * 128);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = testing::float_to_bf16(static_cast<float>(i % 5) - 2.0f);
  const std::vector<Linear> matrices = {affine_view(four), affine_view(eight), affine_view(three),
                                        dense_view(halves, DType::BF16, 40, 128)};
  for (const Linear& m : matrices)
    for (std::int64_t n : {1, 2, 4, 8, 9})
      for (unsigned threads : {1u, 4u})
        for (DecodeInputs inputs : {DecodeInputs::Float, DecodeInputs::Int8})
          for (bool redo : {false, true}) {
          // A pool that computes held-up pieces again (the decoder's) must
          // still run the step on every range.
          SCOPED_TRACE(::testing::Message() << m.rows << " x " << m.cols << ", " << m.bits << " bits, " << n
                                            << " inputs, " << threads << " threads, int8 "
                                            << (inputs == DecodeInputs::Int8) << ", redo " << redo);
          ThreadPool::redo_at_once_for_testing = redo;
          ThreadPool pool(threads, redo);
          const auto x = testing::random_floats(static_cast<std::size_t>(n * m.cols), 83);
          const auto rows = static_cast<std::size_t>(m.rows), cells = rows * static_cast<std::size_t>(n);
          std::vector<float> want(cells), got(cells, NAN);
          matmul(m, x.data(), n, want.data(), pool, inputs);
          std::vector<int> handed(rows, 0);
          std::mutex guard;
          bool finished = true;
          matmul_then(m, x.data(), n, got.data(), pool, inputs, [&](std::size_t b, std::size_t e) {
            const std::lock_guard lock(guard);
            for (std::size_t r = b; r < e; ++r) {
              ++handed[r];
              for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k)
                finished = finished && std::memcmp(&got[k * rows + r], &want[k * rows + r], sizeof(float)) == 0;
            }
          });
          EXPECT_TRUE(finished);
          EXPECT_EQ(handed, std::vector<int>(rows, 1));
          EXPECT_EQ(std::memcmp(got.data(), want.data(), cells * sizeof(float)), 0);
          // The same for a product of inputs made whole in 8 bits.
          Int8Inputs in;
          if (n < 2 || !prepare_int8_inputs(m, n, in)) continue;
          fill_int8_inputs(in, x.data(), m.cols, n, 0, m.cols);
          std::vector<float> int8_want(cells), int8_got(cells, NAN);
          matmul_int8(m, in, n, int8_want.data(), pool);
          std::fill(handed.begin(), handed.end(), 0);
          const RowsDone count = [&](std::size_t b, std::size_t e) {
            const std::lock_guard lock(guard);
            for (std::size_t r = b; r < e; ++r) {
              ++handed[r];
              for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k)
                finished = finished && std::memcmp(&int8_got[k * rows + r], &int8_want[k * rows + r], sizeof(float)) == 0;
            }
          };
          matmul_int8(m, in, n, int8_got.data(), pool, &count);
          EXPECT_TRUE(finished);
          EXPECT_EQ(handed, std::vector<int>(rows, 1));
          EXPECT_EQ(std::memcmp(int8_got.data(), int8_want.data(), cells * sizeof(float)), 0);
        }
  ThreadPool::redo_at_once_for_testing = false;
}

// Inputs made inside the products' dispatch (a batched step's norms) give
// exactly the results of inputs made before it, each input made once and
// before any product reads it: joint products reading one input, gate and
// up into blocks with the next product's 8-bit inputs made in them, one
// input, a batched step's few, past the few (made first on the calling
// thread), floats and 8-bit inputs, one thread and several.
TEST(MatmulAllTest, InputsMadeInTheDispatchGiveWhatInputsMadeBeforeGive) {
  AffineWeights q = testing::quantize_affine(testing::random_floats(136 * 256, 90), 136, 256, 4, 64, DType::BF16);
  AffineWeights k = testing::quantize_affine(testing::random_floats(40 * 256, 91), 40, 256, 8, 64, DType::F16);
  AffineWeights v = testing::quantize_affine(testing::random_floats(40 * 256, 92), 40, 256, 3, 32, DType::F16);
  const Linear mq = affine_view(q), mk = affine_view(k), mv = affine_view(v);
  AffineWeights cells_down = testing::quantize_affine(testing::random_floats(24 * 128, 94), 24, 128, 4, 64, DType::F16);
  AffineWeights gate = testing::quantize_affine(testing::random_floats(128 * 256, 95), 128, 256, 4, 64, DType::BF16);
  AffineWeights up = testing::quantize_affine(testing::random_floats(128 * 256, 96), 128, 256, 4, 64, DType::BF16);
  const Linear mg = affine_view(gate), mu = affine_view(up), md = affine_view(cells_down);
  for (std::int64_t n : {1, 2, 3, 8, 9, 16})
    for (unsigned threads : {1u, 4u})
      for (DecodeInputs inputs : {DecodeInputs::Float, DecodeInputs::Int8}) {
        SCOPED_TRACE(::testing::Message() << n << " inputs, " << threads << " threads, int8 "
                                          << (inputs == DecodeInputs::Int8));
        ThreadPool pool(threads);
        const auto source = testing::random_floats(static_cast<std::size_t>(n * 256), 97);
        // The inputs: each source row scaled by its own factor.
        const auto made_row = [&](std::vector<float>& x, std::size_t j) {
          for (std::size_t i = 0; i < 256; ++i) x[j * 256 + i] = source[j * 256 + i] * (0.5f + static_cast<float>(j));
        };
        std::vector<float> before(source.size());
        for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) made_row(before, j);
        std::vector<float> x(source.size(), NAN);
        std::vector<int> made(static_cast<std::size_t>(n), 0);
        std::mutex guard;
        const RowsDone make = [&](std::size_t b, std::size_t e) {
          for (std::size_t j = b; j < e; ++j) made_row(x, j);
          const std::lock_guard lock(guard);
          for (std::size_t j = b; j < e; ++j) ++made[j];
        };

        const auto rows_of = [&](const Linear& m) { return static_cast<std::size_t>(m.rows * n); };
        std::vector<float> want_q(rows_of(mq)), want_k(rows_of(mk)), want_v(rows_of(mv));
        const Product want[] = {{&mq, before.data(), want_q.data()}, {&mk, before.data(), want_k.data()},
                                {&mv, before.data(), want_v.data()}};
        matmul_all(want, n, pool, inputs);
        std::vector<float> got_q(want_q.size(), NAN), got_k(want_k.size(), NAN), got_v(want_v.size(), NAN);
        const Product got[] = {{&mq, x.data(), got_q.data()}, {&mk, x.data(), got_k.data()},
                               {&mv, x.data(), got_v.data()}};
        matmul_all(got, n, pool, inputs, make);
        EXPECT_EQ(made, std::vector<int>(static_cast<std::size_t>(n), 1));
        EXPECT_EQ(got_q, want_q);
        EXPECT_EQ(got_k, want_k);
        EXPECT_EQ(got_v, want_v);

        // Gate and up into blocks, each block's product of the two made
        // into the 8-bit inputs of a third product, as a batched MLP does.
        if (n < 2) continue;
        std::fill(x.begin(), x.end(), NAN);
        std::fill(made.begin(), made.end(), 0);
        const auto mlp = [&](const float* input, const RowsDone* make_inputs) {
          std::vector<float> g(rows_of(mg)), u(rows_of(mu)), y(static_cast<std::size_t>(md.rows * n));
          Int8Inputs in;
          const bool eight_bits = inputs == DecodeInputs::Int8 && prepare_int8_inputs(md, n, in);
          std::vector<float> cells(rows_of(mg));
          const BlocksDone done = [&](std::size_t b, std::size_t e, float* first, float* second, std::size_t stride) {
            for (std::size_t t = 0; t < static_cast<std::size_t>(n); ++t)
              for (std::size_t r = b; r < e; ++r)
                cells[t * 128 + r] = first[t * stride + r - b] * second[t * stride + r - b];
            if (eight_bits)
              fill_int8_inputs(in, cells.data() + b, 128, n, static_cast<std::int64_t>(b), static_cast<std::int64_t>(e - b));
          };
          matmul_paired_blocks({&mg, input, g.data()}, {&mu, input, u.data()}, n, pool, inputs, 64, done, make_inputs);
          if (eight_bits) matmul_int8(md, in, n, y.data(), pool);
          else matmul(md, cells.data(), n, y.data(), pool, inputs);
          return y;
        };
        const std::vector<float> mlp_want = mlp(before.data(), nullptr);
        EXPECT_EQ(mlp(x.data(), &make), mlp_want);
        EXPECT_EQ(made, std::vector<int>(static_cast<std::size_t>(n), 1));
      }
}

// An input that fails to be made fails the product, on whichever thread
// made it, and the threads waiting for the inputs do not wait for it forever.
TEST(MatmulAllTest, AnInputThatFailsToBeMadeFailsTheProduct) {
  AffineWeights q = testing::quantize_affine(testing::random_floats(64 * 128, 98), 64, 128, 4, 64, DType::BF16);
  const Linear m = affine_view(q);
  ThreadPool pool(4);
  std::vector<float> x(4 * 128, 1.0f), y(4 * 64);
  const Product product[] = {{&m, x.data(), y.data()}};
  for (std::size_t failing : {0u, 3u})
    for (DecodeInputs inputs : {DecodeInputs::Float, DecodeInputs::Int8}) {
      const RowsDone make = [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j)
          if (j == failing) throw std::runtime_error("no input");
      };
      EXPECT_THROW(matmul_all(product, 4, pool, inputs, make), std::runtime_error) << failing;
    }
}

TEST(MatmulPairedTest, EachRangeIsHandedOverFinishedAndTheResultsAreMatmulAlls) {
  // Rows that end in a part range; one and several threads; float and 8-bit
  // inputs; a pair whose row counts differ takes the joint products whole.
  AffineWeights gate = testing::quantize_affine(testing::random_floats(300 * 256, 50), 300, 256, 4, 64, DType::BF16);
  AffineWeights up = testing::quantize_affine(testing::random_floats(300 * 256, 51), 300, 256, 4, 64, DType::BF16);
  AffineWeights shorter = testing::quantize_affine(testing::random_floats(70 * 256, 52), 70, 256, 4, 64, DType::BF16);
  const Linear g = affine_view(gate), u = affine_view(up), s = affine_view(shorter);
  const std::int64_t n = 21;
  const auto x = testing::random_floats(static_cast<std::size_t>(n) * 256, 53);
  for (const Linear* second : {&u, &s})
    for (unsigned threads : {1u, 3u})
      for (DecodeInputs inputs : {DecodeInputs::Float, DecodeInputs::Int8}) {
        SCOPED_TRACE(::testing::Message() << second->rows << " rows, " << threads << " threads, int8 "
                                          << (inputs == DecodeInputs::Int8));
        ThreadPool pool(threads);
        const auto rows = static_cast<std::size_t>(g.rows);
        std::vector<float> want_g(rows * n), want_u(static_cast<std::size_t>(second->rows) * n);
        const Product alone[] = {{&g, x.data(), want_g.data()}, {second, x.data(), want_u.data()}};
        matmul_all(alone, n, pool, inputs);

        std::vector<float> got_g(want_g.size(), NAN), got_u(want_u.size(), NAN), seen(want_g.size(), NAN),
            seen_u(want_u.size(), NAN);
        const auto second_rows = static_cast<std::size_t>(second->rows);
        std::vector<int> handed(rows, 0);
        const RowsDone done = [&](std::size_t begin, std::size_t end) {
          // What `done` sees of its rows must already be the final result.
          for (std::size_t r = begin; r < end; ++r) {
            ++handed[r];
            for (std::int64_t t = 0; t < n; ++t) seen[t * rows + r] = got_g[t * rows + r];
          }
          for (std::size_t r = begin; r < std::min(end, second_rows); ++r)
            for (std::int64_t t = 0; t < n; ++t) seen_u[t * second_rows + r] = got_u[t * second_rows + r];
        };
        matmul_paired({&g, x.data(), got_g.data()}, {second, x.data(), got_u.data()}, n, pool, inputs, done);
        EXPECT_EQ(std::count(handed.begin(), handed.end(), 1), static_cast<std::ptrdiff_t>(rows));
        EXPECT_EQ(std::memcmp(got_g.data(), want_g.data(), want_g.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(got_u.data(), want_u.data(), want_u.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(seen.data(), want_g.data(), want_g.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(seen_u.data(), want_u.data(), want_u.size() * sizeof(float)), 0);
      }
}

TEST(MatmulPairedBlocksTest, BlocksHoldMatmulAllsRowsAndEightBitInputsMadeInThemMatchTheProducts) {
  // Gate and up into blocks, each range then "activated" (gate times up) and
  // quantized as a third product's input, as a prompt's MLP does: a part
  // panel at the end (300 rows), ranges aligned to groups of 32 and 64,
  // float and 8-bit inputs, input counts whose 8-bit products read the codes
  // straight from the matrix (9, 21) and past them through panels into
  // blocks of their own (33), one and several threads.
  struct Case {
    std::int64_t rows, group, n;
  };
  for (const Case c : {Case{300, 0, 21}, Case{352, 32, 21}, Case{320, 64, 9}, Case{352, 32, 33}}) {
    AffineWeights gate = testing::quantize_affine(testing::random_floats(c.rows * 256, 60), c.rows, 256, 4, 64, DType::BF16);
    AffineWeights up = testing::quantize_affine(testing::random_floats(c.rows * 256, 61), c.rows, 256, 4, 64, DType::BF16);
    const std::int64_t down_group = c.group > 0 ? c.group : 32;
    const std::int64_t down_cols = c.group > 0 ? c.rows : 256;
    AffineWeights down =
        testing::quantize_affine(testing::random_floats(70 * down_cols, 62), 70, down_cols, 4, down_group, DType::F16);
    const Linear g = affine_view(gate), u = affine_view(up), d = affine_view(down);
    const auto x = testing::random_floats(static_cast<std::size_t>(c.n * 256), 63);
    const auto rows = static_cast<std::size_t>(c.rows), cells = rows * static_cast<std::size_t>(c.n);
    for (unsigned threads : {1u, 3u})
      for (DecodeInputs inputs : {DecodeInputs::Float, DecodeInputs::Int8}) {
        SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << threads << " threads, int8 "
                                          << (inputs == DecodeInputs::Int8));
        ThreadPool pool(threads);
        std::vector<float> want_g(cells), want_u(cells);
        const Product alone[] = {{&g, x.data(), want_g.data()}, {&u, x.data(), want_u.data()}};
        matmul_all(alone, c.n, pool, inputs);
        std::vector<float> act(cells);
        for (std::size_t i = 0; i < cells; ++i) act[i] = want_g[i] * want_u[i];

        std::vector<float> seen_g(cells, NAN), seen_u(cells, NAN), y_g(cells), y_u(cells);
        std::vector<int> handed(rows, 0);
        Int8Inputs in;
        const bool fused = c.group > 0 && inputs == DecodeInputs::Int8;
        if (fused) {
          ASSERT_TRUE(prepare_int8_inputs(d, c.n, in));
        }
        const std::size_t align = c.group > 0 ? static_cast<std::size_t>(c.group) : 1;
        const BlocksDone done = [&](std::size_t begin, std::size_t end, float* first, float* second, std::size_t stride) {
          if (c.group > 0) {
            EXPECT_EQ(begin % align, 0u);
            EXPECT_TRUE(end == rows || (end - begin) % align == 0);
          }
          for (std::size_t r = begin; r < end; ++r) ++handed[r];
          for (std::int64_t t = 0; t < c.n; ++t)
            for (std::size_t r = begin; r < end; ++r) {
              float& a = first[t * stride + r - begin];
              seen_g[t * rows + r] = a;
              seen_u[t * rows + r] = second[t * stride + r - begin];
              a = a * second[t * stride + r - begin];
            }
          if (fused) fill_int8_inputs(in, first, static_cast<std::int64_t>(stride), c.n, static_cast<std::int64_t>(begin),
                                      static_cast<std::int64_t>(end - begin));
        };
        matmul_paired_blocks({&g, x.data(), y_g.data()}, {&u, x.data(), y_u.data()}, c.n, pool, inputs, align, done);
        EXPECT_EQ(std::count(handed.begin(), handed.end(), 1), static_cast<std::ptrdiff_t>(rows));
        EXPECT_EQ(std::memcmp(seen_g.data(), want_g.data(), cells * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(seen_u.data(), want_u.data(), cells * sizeof(float)), 0);
        if (!fused) continue;
        ASSERT_TRUE(in.finite);
        std::vector<float> want_d(70 * static_cast<std::size_t>(c.n)), got_d(want_d.size(), NAN);
        matmul(d, act.data(), c.n, want_d.data(), pool, DecodeInputs::Int8);
        matmul_int8(d, in, c.n, got_d.data(), pool);
        EXPECT_EQ(std::memcmp(got_d.data(), want_d.data(), want_d.size() * sizeof(float)), 0);
      }
  }
}

TEST(MatmulPairedBlocksTest, EightBitInputsKnowACellThatIsNotFinite) {
  AffineWeights down = testing::quantize_affine(testing::random_floats(40 * 128, 70), 40, 128, 4, 64, DType::F16);
  const Linear d = affine_view(down);
  Int8Inputs in;
  EXPECT_FALSE(prepare_int8_inputs(d, 1, in));  // one input reads another order
  ASSERT_TRUE(prepare_int8_inputs(d, 3, in));
  auto x = testing::random_floats(3 * 128, 71);
  fill_int8_inputs(in, x.data(), 128, 3, 0, 128);
  EXPECT_TRUE(in.finite);
  x[2 * 128 + 100] = INFINITY;
  fill_int8_inputs(in, x.data() + 64, 128, 3, 64, 64);
  EXPECT_FALSE(in.finite);
  ThreadPool pool(1);
  std::vector<float> y(3 * 40);
  EXPECT_THROW(matmul_int8(d, in, 3, y.data(), pool), std::exception);
}

TEST(ProductKernelsTest, ResultsDoNotDependOnThreadsOrInstructionSet) {
  AffineWeights stored = testing::quantize_affine(testing::random_floats(300 * 256, 20), 300, 256, 3, 64, DType::F16);
  Mxfp4Weights mx = testing::quantize_mxfp4(testing::random_floats(300 * 256, 21), 300, 256);
  auto x = testing::random_floats(2 * 256, 22);
  ThreadPool one(1), many(5);
  for (const Linear& m : {affine_view(stored), mxfp4_view(mx)}) {
    std::vector<float> a(300), b(300);
    matvec(m, x.data(), a.data(), one);
    matvec(m, x.data(), b.data(), many);
    EXPECT_EQ(a, b);
    std::vector<float> c(600), d(600);
    matmul(m, x.data(), 2, c.data(), one);
    matmul(m, x.data(), 2, d.data(), many);
    EXPECT_EQ(c, d);
  }
#if defined(__x86_64__)
  if (!avx2_kernels_run()) GTEST_SKIP() << "this CPU has no AVX2/FMA";
  const ProductKernels& portable = portable_product_kernels();
  const ProductKernels& wide = avx2_product_kernels();
  std::vector<float> sums(4);
  for (int g = 0; g < 4; ++g) {
    float s = 0;
    for (int k = 0; k < 64; ++k) s = s + x[g * 64 + k];
    sums[g] = s;
  }
  std::vector<float> a(300), b(300);
  Linear affine = affine_view(stored);
  portable.affine_rows(affine, x.data(), sums.data(), a.data(), 0, 300);
  wide.affine_rows(affine, x.data(), sums.data(), b.data(), 0, 300);
  EXPECT_EQ(a, b);
  // Other code widths (the wide set loads 4- and 8-bit code words several at a
  // time; 4-bit groups of whole 64-code chunks reorder the inputs, groups of
  // 32 do not), and a slice start that is not a multiple of the lane block,
  // so leftover rows take the one-row path in both sets. Three inputs go
  // through the few-input kernels of both sets too.
  struct Width {
    int bits, group;
  };
  for (const Width c : {Width{2, 64}, Width{4, 64}, Width{4, 32}, Width{4, 128}, Width{8, 64}}) {
    AffineWeights other = testing::quantize_affine(testing::random_floats(300 * 256, 30u + c.bits), 300, 256, c.bits,
                                                   c.group, DType::BF16);
    Linear m = affine_view(other);
    const auto inputs = testing::random_floats(3 * 256, 23);
    const int groups = 256 / c.group;
    std::vector<float> group_sums(static_cast<std::size_t>(3 * groups));
    for (int j = 0; j < 3 * groups; ++j) {
      float s = 0;
      for (int k = 0; k < c.group; ++k) s = s + inputs[static_cast<std::size_t>(j * c.group + k)];
      group_sums[static_cast<std::size_t>(j)] = s;
    }
    const std::string what = std::to_string(c.bits) + " bits, group " + std::to_string(c.group);
    std::vector<float> p(300, NAN), w(300, NAN);
    portable.affine_rows(m, inputs.data(), group_sums.data(), p.data(), 5, 300);
    wide.affine_rows(m, inputs.data(), group_sums.data(), w.data(), 5, 300);
    EXPECT_TRUE(std::equal(p.begin() + 5, p.end(), w.begin() + 5)) << what;
    std::vector<float> pn(900, NAN), wn(900, NAN);
    portable.affine_inputs_rows(m, inputs.data(), 3, group_sums.data(), pn.data(), 0, 300);
    wide.affine_inputs_rows(m, inputs.data(), 3, group_sums.data(), wn.data(), 0, 300);
    EXPECT_EQ(pn, wn) << what;
  }
  Linear mxfp4 = mxfp4_view(mx);
  portable.mxfp4_rows(mxfp4, x.data(), a.data(), 0, 300);
  wide.mxfp4_rows(mxfp4, x.data(), b.data(), 0, 300);
  EXPECT_EQ(a, b);
  std::vector<float> c(600), d(600);
  portable.decoded_rows(affine, x.data(), 2, c.data(), 0, 300);
  wide.decoded_rows(affine, x.data(), 2, d.data(), 0, 300);
  EXPECT_EQ(c, d);
#endif
}

// The wide set reads dense 16-bit rows straight from the matrix, eight
// columns of eight rows at a time, for one input and for its panels of
// several: ragged rows (blocks of 32, of 8, then a short panel), a slice start
// off the blocks, column tails and a matrix narrower than one block of
// columns must all give the portable set's results.
TEST(ProductKernelsTest, DenseHalfRowsEqualThePortableSetBitForBit) {
#if defined(__x86_64__)
  if (!avx2_kernels_run()) GTEST_SKIP() << "this CPU has no AVX2/FMA";
  const ProductKernels& portable = portable_product_kernels();
  const ProductKernels& wide = avx2_product_kernels();
  struct Shape {
    std::int64_t rows, cols, begin;
  };
  for (const DType dtype : {DType::BF16, DType::F16})
    for (const Shape c : {Shape{75, 131, 0}, Shape{75, 131, 3}, Shape{64, 576, 0}, Shape{41, 8, 1}, Shape{12, 5, 0}}) {
      std::vector<std::uint16_t> halves(static_cast<std::size_t>(c.rows * c.cols));
      const auto values = testing::random_floats(halves.size(), 90);
      for (std::size_t i = 0; i < halves.size(); ++i)
        halves[i] = dtype == DType::BF16 ? testing::float_to_bf16(values[i]) : testing::float_to_f16(values[i]);
      const Linear m = dense_view(halves, dtype, c.rows, c.cols);
      const std::string what = std::string(dtype == DType::BF16 ? "bf16 " : "f16 ") + std::to_string(c.rows) + " x " +
                               std::to_string(c.cols) + " from " + std::to_string(c.begin);
      for (const std::int64_t n : {1, 3}) {
        const auto x = testing::random_floats(static_cast<std::size_t>(n * c.cols), 91);
        std::vector<float> want(static_cast<std::size_t>(n * c.rows), NAN), got(want.size(), NAN);
        portable.decoded_rows(m, x.data(), n, want.data(), c.begin, c.rows);
        if (n == 1) wide.dense_rows(m, x.data(), got.data(), c.begin, c.rows);
        else wide.decoded_rows(m, x.data(), n, got.data(), c.begin, c.rows);
        for (std::int64_t j = 0; j < n; ++j) {
          const std::size_t at = static_cast<std::size_t>(j * c.rows + c.begin);
          EXPECT_EQ(std::memcmp(want.data() + at, got.data() + at, (c.rows - c.begin) * sizeof(float)), 0)
              << what << ", input " << j << " of " << n;
          EXPECT_TRUE(c.begin == 0 || std::isnan(got[at - 1])) << what << ": wrote before its rows";
        }
      }
    }
#else
  GTEST_SKIP() << "x86 only";
#endif
}

TEST(QuantizeGroupsTest, ScalesRoundsAndOrdersNibblePairs) {
  // Group max 127 gives scale 1: halves round to even, the rest to nearest.
  std::vector<float> x(64, 0.0f);
  x[0] = 127.0f;
  x[1] = 2.5f;
  x[2] = 3.5f;
  x[3] = -2.5f;
  x[4] = -126.6f;
  x[32] = -0.5f;  // second group: max 0.5, scale 0.5 / 127
  x[33] = 0.25f;
  std::vector<std::int8_t> q(64, 99);
  std::vector<float> scales(2, NAN);
  ASSERT_TRUE(quantize_groups(x.data(), 64, 32, false, q.data(), scales.data()));
  EXPECT_EQ(scales[0], 1.0f);
  EXPECT_EQ(scales[1], 0.5f / 127.0f);
  const std::vector<int> head = {q[0], q[1], q[2], q[3], q[4], q[5], q[32], q[33], q[34]};
  EXPECT_EQ(head, (std::vector<int>{127, 2, 4, -2, -127, 0, -127, 64, 0}));
  // Nibble pairs: a 32-block holds its even inputs, then its odd ones.
  std::vector<float> ramp(64);
  for (int k = 0; k < 64; ++k) ramp[static_cast<std::size_t>(k)] = static_cast<float>(k % 32) - 15.0f;
  ramp[31] = 127.0f;
  ramp[63] = 127.0f;
  ASSERT_TRUE(quantize_groups(ramp.data(), 64, 64, true, q.data(), scales.data()));
  for (int k = 0; k < 64; ++k) {
    const int at = k / 32 * 32 + (k % 2) * 16 + k % 32 / 2;
    EXPECT_EQ(q[static_cast<std::size_t>(at)], static_cast<int>(ramp[static_cast<std::size_t>(k)])) << "input " << k;
  }
  // An all-zero group has scale 0 and zero codes; a non-finite input refuses.
  std::fill(x.begin(), x.end(), 0.0f);
  ASSERT_TRUE(quantize_groups(x.data(), 64, 32, false, q.data(), scales.data()));
  EXPECT_EQ(scales[0], 0.0f);
  EXPECT_TRUE(std::all_of(q.begin(), q.end(), [](std::int8_t v) { return v == 0; }));
  x[40] = INFINITY;
  EXPECT_FALSE(quantize_groups(x.data(), 64, 32, false, q.data(), scales.data()));
  x[40] = NAN;
  EXPECT_FALSE(quantize_groups(x.data(), 64, 32, false, q.data(), scales.data()));
}

TEST(QuantizeGroupsTest, EverySetGivesTheSameCodes) {
  if (!avx2_kernels_run()) GTEST_SKIP() << "this CPU has no AVX2/FMA";
  // Values that land on exact halves of the step (ties go to even), the
  // group maximum of either sign, and an all-zero group.
  std::vector<float> x(512);
  for (std::size_t k = 0; k < x.size(); ++k)
    x[k] = k % 32 == 0 ? 127.0f : static_cast<float>(static_cast<int>(k * 37 % 255) - 127) * 0.5f;
  x[7] = -200.0f;
  std::fill(x.begin() + 448, x.end(), 0.0f);
  for (const std::int64_t group : {32, 64, 128}) {
    for (const bool pairs : {false, true}) {
      std::vector<std::int8_t> qp(x.size(), 1), qw(x.size(), 2);
      std::vector<float> sp(x.size() / 32, NAN), sw(x.size() / 32, NAN);
      ASSERT_TRUE(portable_product_kernels().quantize_groups(x.data(), 512, group, pairs, qp.data(), sp.data()));
      ASSERT_TRUE(avx2_product_kernels().quantize_groups(x.data(), 512, group, pairs, qw.data(), sw.data()));
      EXPECT_EQ(qp, qw) << "group " << group << " pairs " << pairs;
      EXPECT_EQ(0, std::memcmp(sp.data(), sw.data(), sizeof(float) * static_cast<std::size_t>(512 / group)));
    }
  }
  std::vector<std::int8_t> q(x.size());
  std::vector<float> s(x.size() / 32);
  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    x[300] = bad;
    EXPECT_FALSE(avx2_product_kernels().quantize_groups(x.data(), 512, 64, true, q.data(), s.data()));
  }
}

// The int8 input path against the exact product: each input is off by at most
// half its group's step, so a row is off by at most sum |w| * step / 2.
TEST(MatvecTest, Int8InputsStayWithinHalfAStepOfTheExactProduct) {
  ThreadPool pool(3);
  struct Case {
    int bits, group;
    std::int64_t cols;
    DType scale_dtype;
  };
  for (const Case c : {Case{4, 32, 96, DType::BF16}, Case{4, 64, 256, DType::F16}, Case{4, 128, 512, DType::BF16},
                       Case{8, 32, 96, DType::F16}, Case{8, 64, 256, DType::BF16}, Case{8, 512, 1024, DType::BF16}}) {
    const std::int64_t rows = 150;
    AffineWeights stored = testing::quantize_affine(testing::random_floats(static_cast<std::size_t>(rows * c.cols), 40u + c.bits),
                                                    rows, c.cols, c.bits, c.group, c.scale_dtype);
    Linear m = affine_view(stored);
    auto x = testing::random_floats(static_cast<std::size_t>(c.cols), 41u + c.group);
    const std::string what = std::to_string(c.bits) + " bits, group " + std::to_string(c.group);
    std::vector<float> y(rows, NAN);
    matvec(m, x.data(), y.data(), pool, DecodeInputs::Int8);
    const auto exact = exact_products(m, x);
    const auto scale = magnitudes(m, x);
    std::vector<float> row(static_cast<std::size_t>(c.cols));
    std::vector<float> floats(rows);
    matvec(m, x.data(), floats.data(), pool);
    bool any_differs = false;
    for (std::int64_t r = 0; r < rows; ++r) {
      dequantize_row(m, r, row.data());
      double bound = 0;
      for (std::int64_t g = 0; g < c.cols / c.group; ++g) {
        double top = 0, weight = 0;
        for (std::int64_t k = g * c.group; k < (g + 1) * c.group; ++k) {
          top = std::max(top, std::fabs(static_cast<double>(x[k])));
          weight += std::fabs(static_cast<double>(row[k]));
        }
        bound += weight * top / 127.0 / 2.0;
      }
      ASSERT_NEAR(y[r], exact[r], bound + 1e-5 * (scale[r] + 1.0)) << what << ", row " << r;
      any_differs = any_differs || y[r] != floats[r];
    }
    EXPECT_TRUE(any_differs) << what << ": the integer path was not taken";
  }
}

TEST(MatvecTest, Int8InputsFallBackToFloatsWhereTheyDoNotApply) {
  ThreadPool pool(2);
  struct Case {
    int bits, group;
    float poison;  // 0: none
  };
  // Widths without an integer kernel, groups that are not whole 32-blocks,
  // groups too long for exact sums, and inputs that are not finite.
  for (const Case c : {Case{3, 32, 0}, Case{2, 64, 0}, Case{4, 16, 0}, Case{8, 1024, 0}, Case{4, 64, INFINITY},
                       Case{8, 32, NAN}}) {
    const std::int64_t rows = 70, cols = 1024;
    AffineWeights stored = testing::quantize_affine(testing::random_floats(rows * cols, 50u + c.bits), rows, cols,
                                                    c.bits, c.group, DType::BF16);
    Linear m = affine_view(stored);
    auto x = testing::random_floats(cols, 51);
    if (c.poison != 0) x[700] = c.poison;
    std::vector<float> a(rows, 1.0f), b(rows, 2.0f);
    matvec(m, x.data(), a.data(), pool);
    matvec(m, x.data(), b.data(), pool, DecodeInputs::Int8);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << c.bits << " bits, group " << c.group;
  }
}

TEST(ProductKernelsTest, Int8InputsDoNotDependOnThreadsOrInstructionSet) {
  // Both scale types: the block kernels read their scales themselves, eight
  // groups at a time and the last block of a row short (75 groups: more
  // than one block of 64, and a tail past the last eight), and groups of
  // two 64-code chunks. Rows from 3 leave a row past the last block of
  // eight; rows from 4 end a block at the matrix's last row, whose short
  // scale block must not be read past its end.
  struct Case {
    std::int64_t cols, group;
  };
  for (const Case c : {Case{256, 64}, Case{4800, 64}, Case{256, 128}, Case{4864, 128}})
  for (const int bits : {4, 8})
  for (const DType dtype : {DType::BF16, DType::F16}) {
    const std::int64_t cols = c.cols, groups = cols / c.group;
    const std::string what = std::to_string(bits) + " bits, " + std::to_string(cols) + " inputs, group " +
                             std::to_string(c.group);
    AffineWeights stored =
        testing::quantize_affine(testing::random_floats(300 * static_cast<std::size_t>(cols), 60u + bits), 300, cols,
                                 bits, static_cast<int>(c.group), dtype);
    Linear m = affine_view(stored);
    auto x = testing::random_floats(static_cast<std::size_t>(cols), 61);
    ThreadPool one(1), many(5);
    std::vector<float> a(300), b(300);
    matvec(m, x.data(), a.data(), one, DecodeInputs::Int8);
    matvec(m, x.data(), b.data(), many, DecodeInputs::Int8);
    EXPECT_EQ(a, b) << what;
    // Joint products take the same path as separate ones.
    std::vector<float> j1(300), j2(300);
    const Product joint[] = {{&m, x.data(), j1.data()}, {&m, x.data(), j2.data()}};
    matmul_all(joint, 1, many, DecodeInputs::Int8);
    EXPECT_EQ(j1, a) << what;
    EXPECT_EQ(j2, a) << what;
#if defined(__x86_64__)
    if (!avx2_kernels_run()) GTEST_SKIP() << "this CPU has no AVX2/FMA";
    std::vector<std::int8_t> q(static_cast<std::size_t>(cols));
    std::vector<float> scales(static_cast<std::size_t>(groups)), sums(static_cast<std::size_t>(groups));
    ASSERT_TRUE(quantize_groups(x.data(), cols, c.group, bits == 4, q.data(), scales.data()));
    for (std::int64_t g = 0; g < groups; ++g) {
      float s = 0;
      for (std::int64_t k = 0; k < c.group; ++k) s = s + x[static_cast<std::size_t>(g * c.group + k)];
      sums[static_cast<std::size_t>(g)] = s;
    }
    for (const std::int64_t begin : {3, 4}) {
      std::vector<float> p(300, NAN), w(300, NAN);
      portable_product_kernels().affine_int8_rows(m, q.data(), scales.data(), sums.data(), p.data(), begin, 300);
      avx2_product_kernels().affine_int8_rows(m, q.data(), scales.data(), sums.data(), w.data(), begin, 300);
      EXPECT_TRUE(std::equal(p.begin() + begin, p.end(), w.begin() + begin)) << what << ", rows from " << begin;
      EXPECT_TRUE(std::equal(a.begin() + begin, a.end(), w.begin() + begin)) << what << ", rows from " << begin;
    }
#endif
  }
}

// n inputs of `cols` quantized to 8 bits in groups of `group` (in
// nibble-pair order if asked) with their group sums, as a product's dispatch
// makes them; none if an input is not finite.
struct QuantizedInputs {
  std::vector<std::int8_t> q;
  std::vector<float> q_scales, sums;
};
std::optional<QuantizedInputs> quantized_inputs(const ProductKernels& kernels, const std::vector<float>& x,
                                                std::int64_t n, std::int64_t cols, std::int64_t group,
                                                bool nibble_pairs) {
  const std::int64_t groups = cols / group;
  QuantizedInputs in{std::vector<std::int8_t>(static_cast<std::size_t>(n * cols)),
                     std::vector<float>(static_cast<std::size_t>(n * groups)),
                     std::vector<float>(static_cast<std::size_t>(n * groups))};
  for (std::int64_t j = 0; j < n; ++j) {
    if (!kernels.quantize_groups(x.data() + j * cols, cols, group, nibble_pairs, in.q.data() + j * cols,
                                 in.q_scales.data() + j * groups))
      return std::nullopt;
    for (std::int64_t g = 0; g < groups; ++g) {
      float sum = 0;
      for (std::int64_t k = 0; k < group; ++k) sum = sum + x[static_cast<std::size_t>(j * cols + g * group + k)];
      in.sums[static_cast<std::size_t>(j * groups + g)] = sum;
    }
  }
  return in;
}

// Rows [begin, end) of every input's results the same bit for bit, and the
// rows just outside the range of `got` untouched (NaN).
void expect_same_rows(const std::vector<float>& want, const std::vector<float>& got, std::int64_t n, std::int64_t rows,
                      std::int64_t begin, std::int64_t end, const std::string& what) {
  for (std::int64_t j = 0; j < n; ++j) {
    const auto at = static_cast<std::size_t>(j * rows);
    EXPECT_EQ(std::memcmp(want.data() + at + begin, got.data() + at + begin, (end - begin) * sizeof(float)), 0)
        << what << ", rows " << begin << " to " << end << ", input " << j;
    if (begin > 0) {
      EXPECT_TRUE(std::isnan(got[at + begin - 1]) && std::isnan(got[at + end])) << what << ", input " << j;
    }
  }
}

// Few and many inputs (a batched step, a prefill) on integer inputs: each result equals that input's
// one-input integer product bit for bit, for row counts that leave short
// panels, input counts that leave short input blocks, both widths and any
// thread count; an input that is not finite keeps the whole product on floats.
TEST(MatmulTest, Int8InputsEqualTheirMatvecsBitForBit) {
  struct Case {
    int bits, group;
    std::int64_t rows, cols, n;
    DType scale_dtype;
  };
  ThreadPool one(1), many(5);
  for (const Case c : {Case{4, 64, 150, 256, 13, DType::BF16}, Case{4, 32, 67, 96, 9, DType::F16},
                       Case{4, 128, 16, 2048, 11, DType::BF16}, Case{8, 64, 70, 192, 10, DType::F16},
                       Case{8, 512, 33, 1024, 9, DType::BF16},
                       // The few inputs of a batched decode step.
                       Case{4, 64, 150, 896, 4, DType::BF16}, Case{8, 64, 70, 192, 3, DType::F16},
                       Case{4, 64, 67, 256, 8, DType::F16}}) {
    const std::string what = std::to_string(c.bits) + " bits, group " + std::to_string(c.group);
    AffineWeights stored = testing::quantize_affine(testing::random_floats(static_cast<std::size_t>(c.rows * c.cols), 70u + c.bits),
                                                    c.rows, c.cols, c.bits, c.group, c.scale_dtype);
    Linear m = affine_view(stored);
    auto x = testing::random_floats(static_cast<std::size_t>(c.cols * c.n), 71u + c.group);
    // Inputs of very different sizes, so the per-input scales matter.
    for (std::int64_t k = 0; k < c.cols; ++k) x[static_cast<std::size_t>(2 * c.cols + k)] *= 300.0f;
    const auto size = static_cast<std::size_t>(c.rows * c.n);
    std::vector<float> want(size), floats(size), a(size, NAN), b(size, NAN);
    for (std::int64_t j = 0; j < c.n; ++j)
      matvec(m, x.data() + j * c.cols, want.data() + j * c.rows, one, DecodeInputs::Int8);
    matmul(m, x.data(), c.n, a.data(), one, DecodeInputs::Int8);
    matmul(m, x.data(), c.n, b.data(), many, DecodeInputs::Int8);
    matmul(m, x.data(), c.n, floats.data(), many);
    EXPECT_EQ(std::memcmp(a.data(), want.data(), size * sizeof(float)), 0) << what;
    EXPECT_EQ(std::memcmp(b.data(), want.data(), size * sizeof(float)), 0) << what;
    EXPECT_NE(std::memcmp(b.data(), floats.data(), size * sizeof(float)), 0) << what << ": the integer path was not taken";
    // Two products reading the same input share its quantized form.
    std::vector<float> j1(size), j2(size);
    const Product joint[] = {{&m, x.data(), j1.data()}, {&m, x.data(), j2.data()}};
    matmul_all(joint, c.n, many, DecodeInputs::Int8);
    EXPECT_EQ(j1, want) << what;
    EXPECT_EQ(j2, want) << what;
    x[static_cast<std::size_t>(c.n / 2 * c.cols + 5)] = NAN;
    matmul(m, x.data(), c.n, a.data(), many, DecodeInputs::Int8);
    matmul(m, x.data(), c.n, floats.data(), many);
    EXPECT_EQ(std::memcmp(a.data(), floats.data(), size * sizeof(float)), 0) << what << ": a NaN input";
  }
#if defined(__x86_64__)
  if (!avx2_kernels_run()) GTEST_SKIP() << "this CPU has no AVX2/FMA";
  for (const int bits : {4, 8}) {
    const std::int64_t rows = 100, cols = 256, n = 7;
    AffineWeights stored = testing::quantize_affine(testing::random_floats(rows * cols, 80u + bits), rows, cols, bits,
                                                    64, DType::BF16);
    Linear m = affine_view(stored);
    const auto in = quantized_inputs(product_kernels(), testing::random_floats(cols * n, 81), n, cols, 64, false);
    ASSERT_TRUE(in);
    std::vector<float> p(rows * n, NAN), w(rows * n, NAN);
    portable_product_kernels().affine_int8_inputs_rows(m, in->q.data(), in->q_scales.data(), n, in->sums.data(),
                                                       p.data(), 5, 90);
    avx2_product_kernels().affine_int8_inputs_rows(m, in->q.data(), in->q_scales.data(), n, in->sums.data(), w.data(),
                                                   5, 90);
    for (std::int64_t j = 0; j < n; ++j)
      EXPECT_TRUE(std::equal(p.begin() + j * rows + 5, p.begin() + j * rows + 90, w.begin() + j * rows + 5))
          << bits << " bits, input " << j;
  }
#endif
}

// The AVX2 set's few-input product on 8-bit inputs (a batched decode step)
// gives each input its one-input product bit for bit: every input count it
// takes, groups of one and two 64-code chunks, both scale types, rows inside
// the matrix (a short block after the whole ones) and all of them (the last
// block's scales end with the matrix's), and one input far larger than the
// rest; and the largest sums the integer steps must hold (every code 15 but
// one per group, every input at +127 or -127). Rows outside the range stay
// untouched.
TEST(ProductKernelsTest, Avx2FewInt8InputsEqualTheirOneInputProductsBitForBit) {
#if defined(__x86_64__)
  if (!avx2_kernels_run()) GTEST_SKIP() << "this CPU has no AVX2/FMA";
  struct Case {
    int group;
    std::int64_t rows, cols;
    DType scales;
    bool largest = false;
  };
  const ProductKernels& avx2 = avx2_product_kernels();
  for (const Case& c : {Case{64, 150, 896, DType::BF16}, Case{128, 40, 2048, DType::F16}, Case{64, 28, 512, DType::F16},
                        Case{192, 19, 576, DType::BF16}, Case{64, 24, 256, DType::F16, true}}) {
    const std::int64_t groups = c.cols / c.group;
    const std::string shape = "group " + std::to_string(c.group) + ", " + std::to_string(c.cols) + " columns" +
                              (c.largest ? ", largest sums" : "");
    auto weights =
        testing::random_floats(static_cast<std::size_t>(c.rows * c.cols), 110u + static_cast<unsigned>(c.group));
    if (c.largest)
      for (std::size_t i = 0; i < weights.size(); ++i)
        weights[i] = i % static_cast<std::size_t>(c.group) == 0 ? 0.0f : 1.0f;
    AffineWeights stored = testing::quantize_affine(weights, c.rows, c.cols, 4, c.group, c.scales);
    const Linear m = affine_view(stored);
    for (std::int64_t n = 2; n <= 8; ++n) {
      const std::string what = shape + ", " + std::to_string(n) + " inputs";
      auto x = testing::random_floats(static_cast<std::size_t>(n * c.cols), 111u + static_cast<unsigned>(n));
      for (std::int64_t k = 0; k < c.cols; ++k) x[static_cast<std::size_t>((n - 1) * c.cols + k)] *= 300.0f;
      if (c.largest)
        for (std::size_t i = 0; i < x.size(); ++i)
          x[i] = (i / static_cast<std::size_t>(c.cols)) % 2 == 0 ? 1.0f : -1.0f;
      // The few inputs in natural order; one input alone in nibble-pair order.
      const auto few = quantized_inputs(avx2, x, n, c.cols, c.group, false);
      const auto alone = quantized_inputs(avx2, x, n, c.cols, c.group, true);
      ASSERT_TRUE(few && alone) << what;
      // Rows [begin, end) of the few-input product of `view` against each
      // input's one-input product.
      const auto check = [&](const Linear& view, std::int64_t begin, std::int64_t end, const std::string& label) {
        const auto size = static_cast<std::size_t>(n * c.rows);
        std::vector<float> want(size, NAN), got(size, NAN);
        for (std::int64_t j = 0; j < n; ++j)
          avx2.affine_int8_rows(m, alone->q.data() + j * c.cols, alone->q_scales.data() + j * groups,
                                alone->sums.data() + j * groups, want.data() + j * c.rows, begin, end);
        avx2.affine_int8_inputs_rows(view, few->q.data(), few->q_scales.data(), n, few->sums.data(), got.data(), begin,
                                     end);
        expect_same_rows(want, got, n, c.rows, begin, end, label);
      };
      for (const auto& [begin, end] : {std::pair<std::int64_t, std::int64_t>{3, c.rows - 1}, {0, c.rows}})
        check(m, begin, end, what);
      // The same through the interleaved codes a batched load makes: from a
      // row inside a block of eight (the row-major codes then), and from
      // block starts (the interleaved ones, the short block after them
      // row-major).
      const std::vector<std::uint32_t> interleaved = interleave_codes(m);
      Linear mi = m;
      mi.interleaved_codes = interleaved.data();
      for (const auto& [begin, end] : {std::pair<std::int64_t, std::int64_t>{3, c.rows - 1}, {0, c.rows}, {8, c.rows - 2}})
        check(mi, begin, end, what + ", interleaved codes");
    }
  }
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

// The AVX-512 VNNI set's products on 8-bit inputs against the AVX2 set's, bit
// for bit: one input (rows from a start that leaves a short block of eight),
// and 1 to 9, 21, 24, 25, 40 and 41 inputs (the few of a batched step; up to
// 24 for 4-bit codes and 40 for 8-bit ones in passes of eight and the rest,
// past them through panels), on rows that leave short panels (and blocks of
// sixteen rows followed by one of eight) and on all rows (the last block ends
// at the last row), for both code widths, groups of 32 to 512 and both scale
// types. Four inputs run with one and with two sums per input (the CPU picks
// one of them in use).
TEST(ProductKernelsTest, VnniInt8ProductsEqualTheAvx2SetBitForBit) {
#if defined(__x86_64__)
  if (!vnni_kernels_run()) GTEST_SKIP() << "this CPU has no AVX-512 VNNI";
  struct Case {
    int bits, group;
    std::int64_t rows, cols;
    DType scales;
  };
  const Case cases[] = {{4, 64, 150, 896, DType::BF16}, {4, 32, 67, 96, DType::F16}, {4, 128, 40, 2048, DType::BF16},
                        {8, 64, 70, 192, DType::F16}, {8, 512, 33, 1024, DType::BF16}, {4, 64, 28, 512, DType::F16},
                        {4, 64, 48, 192, DType::F16}, {8, 64, 32, 320, DType::BF16}};
  const ProductKernels& avx2 = avx2_product_kernels();
  const ProductKernels& vnni = vnni_product_kernels();
  for (const Case& c : cases) {
    const std::string shape = std::to_string(c.bits) + " bits, group " + std::to_string(c.group) + ", " +
                              std::to_string(c.cols) + " columns";
    AffineWeights stored = testing::quantize_affine(testing::random_floats(static_cast<std::size_t>(c.rows * c.cols), 100u + c.bits),
                                                    c.rows, c.cols, c.bits, c.group, c.scales);
    const Linear m = affine_view(stored);
    struct Run {
      std::int64_t n;
      int two;  // four_inputs_two_sums_for_testing
    };
    for (const Run run : {Run{1, 0}, Run{2, 0}, Run{3, 0}, Run{4, 1}, Run{4, -1}, Run{5, 0}, Run{6, 0}, Run{7, 0},
                          Run{8, 0}, Run{9, 0}, Run{21, 0}, Run{24, 0}, Run{25, 0}, Run{40, 0}, Run{41, 0}}) {
      const std::int64_t n = run.n;
      four_inputs_two_sums_for_testing = run.two;
      const std::string what = shape + ", " + std::to_string(n) + " inputs" + (run.two > 0 ? ", two sums" : "");
      auto x = testing::random_floats(static_cast<std::size_t>(n * c.cols), 101u + static_cast<unsigned>(n));
      // One input far larger than the rest, so the per-input scales matter.
      for (std::int64_t k = 0; k < c.cols; ++k) x[static_cast<std::size_t>((n - 1) * c.cols + k)] *= 300.0f;
      const auto in = quantized_inputs(avx2, x, n, c.cols, c.group, n == 1 && c.bits == 4);
      ASSERT_TRUE(in) << what;
      // Rows inside the matrix, then all of it: the last block's scales end
      // with the matrix's.
      for (const auto& [begin, end] : {std::pair<std::int64_t, std::int64_t>{3, c.rows - 1}, {0, c.rows}}) {
        const auto size = static_cast<std::size_t>(n * c.rows);
        std::vector<float> want(size, NAN), got(size, NAN);
        if (n == 1) {
          avx2.affine_int8_rows(m, in->q.data(), in->q_scales.data(), in->sums.data(), want.data(), begin, end);
          vnni.affine_int8_rows(m, in->q.data(), in->q_scales.data(), in->sums.data(), got.data(), begin, end);
        } else {
          avx2.affine_int8_inputs_rows(m, in->q.data(), in->q_scales.data(), n, in->sums.data(), want.data(), begin,
                                       end);
          vnni.affine_int8_inputs_rows(m, in->q.data(), in->q_scales.data(), n, in->sums.data(), got.data(), begin,
                                       end);
        }
        expect_same_rows(want, got, n, c.rows, begin, end, what);
      }
    }
  }
  four_inputs_two_sums_for_testing = 0;
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

// Prompts' products through the tile unit against the VNNI set alone, bit
// for bit: input counts that take two tiles, one, and the 512-bit kernel
// for the rest (16, 17, 31, 32, 33, 48, 70), row ranges that leave a short
// last panel and an odd count of panels, groups of one and two 64-code
// blocks, rows longer than one pass over the inputs (the sums carried from
// pass to pass), both scale types, and 8-bit codes (their high and low
// nibble planes summed apart). The panel entry is also checked with outputs
// further apart than the rows.
TEST(ProductKernelsTest, AmxPanelProductsEqualTheVnniSetBitForBit) {
#if defined(__x86_64__)
  if (!vnni_kernels_run() || !amx_kernels_run())
    GTEST_SKIP() << "this CPU has no AMX-INT8 (or the system grants no tile state)";
  struct Case {
    int bits, group;
    std::int64_t rows, cols;
    DType scales;
  };
  const Case cases[] = {{4, 64, 150, 896, DType::BF16}, {4, 128, 83, 2048, DType::F16}, {4, 64, 48, 4864, DType::BF16},
                        {4, 64, 16, 64, DType::F16},    {8, 64, 70, 192, DType::BF16},  {8, 128, 83, 1024, DType::F16},
                        {8, 64, 48, 4864, DType::BF16}};
  const ProductKernels& vnni = vnni_product_kernels();
  const ProductKernels& amx = amx_product_kernels();
  for (const Case& c : cases) {
    const std::string shape = std::to_string(c.bits) + " bits, group " + std::to_string(c.group) + ", " +
                              std::to_string(c.rows) + " x " + std::to_string(c.cols);
    AffineWeights stored =
        testing::quantize_affine(testing::random_floats(static_cast<std::size_t>(c.rows * c.cols), 120u + c.bits),
                                 c.rows, c.cols, c.bits, c.group, c.scales);
    const Linear m = affine_view(stored);
    for (const std::int64_t n : {16, 17, 31, 32, 33, 48, 70}) {
      const std::string what = shape + ", " + std::to_string(n) + " inputs";
      auto x = testing::random_floats(static_cast<std::size_t>(n * c.cols), 121u + static_cast<unsigned>(n));
      for (std::int64_t k = 0; k < c.cols; ++k) x[static_cast<std::size_t>((n - 1) * c.cols + k)] *= 300.0f;
      const auto in = quantized_inputs(vnni, x, n, c.cols, c.group, false);
      ASSERT_TRUE(in) << what;
      for (const auto& [begin, end] : {std::pair<std::int64_t, std::int64_t>{3, c.rows - 1}, {0, c.rows}}) {
        const auto size = static_cast<std::size_t>(n * c.rows);
        std::vector<float> want(size, NAN), got(size, NAN);
        vnni.affine_int8_inputs_rows(m, in->q.data(), in->q_scales.data(), n, in->sums.data(), want.data(), begin, end);
        amx.affine_int8_inputs_rows(m, in->q.data(), in->q_scales.data(), n, in->sums.data(), got.data(), begin, end);
        expect_same_rows(want, got, n, c.rows, begin, end, what);
      }
      // Input j's results 5 floats past the rows' end.
      const std::int64_t stride = c.rows + 5;
      std::vector<float> want(static_cast<std::size_t>(n * stride), NAN), got = want;
      vnni.affine_int8_panel_rows(m, in->q.data(), in->q_scales.data(), n, in->sums.data(), want.data(), stride, 0,
                                  c.rows);
      amx.affine_int8_panel_rows(m, in->q.data(), in->q_scales.data(), n, in->sums.data(), got.data(), stride, 0,
                                 c.rows);
      for (std::int64_t j = 0; j < n; ++j) {
        const auto at = static_cast<std::size_t>(j * stride);
        EXPECT_EQ(std::memcmp(want.data() + at, got.data() + at, c.rows * sizeof(float)), 0) << what << ", input " << j;
        EXPECT_TRUE(std::isnan(got[at + c.rows])) << what << ", input " << j;
      }
    }
  }
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

// The few-input product of a batched decode step on 512-bit registers gives
// each input the one-input kernel's result bit for bit, for every input count
// it takes (odd counts leave half a register unused), both scale types,
// groups of one and two 64-code chunks, rows past the last whole block, and
// shapes it leaves to the AVX2 set.
// Sixteen rows at a time on 512-bit registers, against the AVX2 set bit for
// bit: blocks that end at the matrix's last row (its last scales are read
// masked), an odd group count (a last group alone) and more than sixteen
// groups, rows after the last whole block, both scale types.
TEST(ProductKernelsTest, VnniSixteenRowBlocksEqualTheAvx2SetBitForBit) {
#if defined(__x86_64__)
  if (!vnni_kernels_run()) GTEST_SKIP() << "this CPU has no AVX-512 VNNI";
  struct Case {
    std::int64_t rows, cols, begin;
  };
  for (const Case c : {Case{48, 4800, 0}, Case{48, 896, 16}, Case{61, 192, 2}, Case{32, 64, 0}})
  for (const DType dtype : {DType::BF16, DType::F16}) {
    const std::int64_t groups = c.cols / 64;
    const std::string what = std::to_string(c.rows) + " x " + std::to_string(c.cols) + " from " + std::to_string(c.begin);
    AffineWeights stored = testing::quantize_affine(testing::random_floats(static_cast<std::size_t>(c.rows * c.cols), 110u),
                                                    c.rows, c.cols, 4, 64, dtype);
    const Linear m = affine_view(stored);
    auto x = testing::random_floats(static_cast<std::size_t>(c.cols), 111u);
    std::vector<std::int8_t> q(static_cast<std::size_t>(c.cols));
    std::vector<float> q_scales(static_cast<std::size_t>(groups)), sums(static_cast<std::size_t>(groups));
    ASSERT_TRUE(avx2_product_kernels().quantize_groups(x.data(), c.cols, 64, true, q.data(), q_scales.data()));
    for (std::int64_t g = 0; g < groups; ++g)
      for (std::int64_t k = 0; k < 64; ++k) sums[static_cast<std::size_t>(g)] += x[static_cast<std::size_t>(g * 64 + k)];
    std::vector<float> want(static_cast<std::size_t>(c.rows), NAN), got(static_cast<std::size_t>(c.rows), NAN);
    avx2_product_kernels().affine_int8_rows(m, q.data(), q_scales.data(), sums.data(), want.data(), c.begin, c.rows);
    vnni_product_kernels().affine_int8_rows(m, q.data(), q_scales.data(), sums.data(), got.data(), c.begin, c.rows);
    EXPECT_EQ(std::memcmp(want.data() + c.begin, got.data() + c.begin, (c.rows - c.begin) * sizeof(float)), 0)
        << what;
    if (c.begin > 0) {
      EXPECT_TRUE(std::isnan(got[static_cast<std::size_t>(c.begin - 1)])) << what;
    }
  }
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

// Gate and up in one dispatch: each result as its own matvec, and the step
// after them called once for every row, on any thread count, with rows that
// leave a short chunk; products of different rows are refused.
TEST(MatvecPairTest, BothResultsAsMatvecAndEveryRowDoneOnce) {
  for (const DecodeInputs inputs : {DecodeInputs::Float, DecodeInputs::Int8})
  for (const std::int64_t rows : {std::int64_t{1}, std::int64_t{150}, std::int64_t{1000}})
  for (const unsigned threads : {1u, 5u}) {
    const std::string what = std::to_string(rows) + " rows, " + std::to_string(threads) + " threads" +
                             (inputs == DecodeInputs::Int8 ? ", 8-bit inputs" : "");
    AffineWeights a = testing::quantize_affine(testing::random_floats(static_cast<std::size_t>(rows * 256), 120u), rows,
                                               256, 4, 64, DType::BF16);
    AffineWeights b = testing::quantize_affine(testing::random_floats(static_cast<std::size_t>(rows * 256), 121u), rows,
                                               256, 4, 64, DType::BF16);
    const Linear first = affine_view(a), second = affine_view(b);
    const auto x = testing::random_floats(256, 122u);
    ThreadPool pool(threads);
    std::vector<float> want_a(static_cast<std::size_t>(rows)), want_b(want_a.size());
    matvec(first, x.data(), want_a.data(), pool, inputs);
    matvec(second, x.data(), want_b.data(), pool, inputs);
    expect_pair_rows_handed_on_once(first, second, x, pool, inputs, want_a, want_b, what);
  }
  AffineWeights wide = testing::quantize_affine(testing::random_floats(8 * 256, 123u), 8, 256, 4, 64, DType::BF16);
  AffineWeights narrow = testing::quantize_affine(testing::random_floats(4 * 256, 124u), 4, 256, 4, 64, DType::BF16);
  ThreadPool pool(2);
  const std::vector<float> x(256, 0.5f);
  std::vector<float> y(8);
  EXPECT_THROW(matvec_pair(affine_view(wide), affine_view(narrow), x.data(), y.data(), y.data(), pool, DecodeInputs::Int8,
                           [](std::size_t, std::size_t) {}),
               Error);
}

TEST(MatvecPreparedTest, AnInputPreparedInPartsGivesMatvecBitForBit) {
  // Parts prepared in any order, on several threads, with a last part at
  // the end of the input; an input that is not finite in one part keeps
  // the product on floats, as matvec does.
  struct Case {
    int bits, group;
    std::int64_t rows, cols;
  };
  const Case cases[] = {{4, 64, 40, 448}, {4, 32, 17, 96}, {8, 64, 9, 256}, {4, 128, 33, 384}};
  ThreadPool pool(3);
  for (const Case& c : cases)
    for (const DecodeInputs inputs : {DecodeInputs::Float, DecodeInputs::Int8})
      for (const bool finite : {true, false}) {
        const AffineWeights stored = testing::quantize_affine(
            testing::random_floats(static_cast<std::size_t>(c.rows * c.cols), 7 + c.bits + c.group), c.rows, c.cols,
            c.bits, c.group, DType::BF16);
        const Linear m = affine_view(stored);
        std::vector<float> x(static_cast<std::size_t>(c.cols));
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
        if (!finite) x[x.size() / 2] = std::numeric_limits<float>::infinity();
        PreparedInput prepared;
        prepared.reset(m, inputs);
        ASSERT_EQ(prepared.alignment, static_cast<std::size_t>(c.group));
        // Whole groups from the back, on the pool's threads.
        const std::size_t groups = static_cast<std::size_t>(c.cols / c.group);
        pool.parallel_chunks(groups, [&](std::size_t b, std::size_t e) {
          prepared.prepare(x.data(), (groups - e) * c.group, (groups - b) * c.group);
        }, 1);
        std::vector<float> want(static_cast<std::size_t>(c.rows)), got(want.size());
        matvec(m, x.data(), want.data(), pool, inputs);
        matvec_prepared(m, x.data(), prepared, got.data(), pool, inputs);
        for (std::size_t r = 0; r < want.size(); ++r)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[r]), std::bit_cast<std::uint32_t>(want[r]))
              << c.bits << " bits, group " << c.group << (inputs == DecodeInputs::Int8 ? ", int8" : "")
              << (finite ? "" : ", not finite") << ", row " << r;
      }
}

TEST(MatvecPairTest, AlignedRangesStartAndEndOnTheAlignment) {
  const AffineWeights gate = testing::quantize_affine(testing::random_floats(336 * 128, 3), 336, 128, 4, 64);
  const AffineWeights up = testing::quantize_affine(testing::random_floats(336 * 128, 4), 336, 128, 4, 64);
  std::vector<float> x(128, 0.5f), a(336), b(336);
  for (const unsigned threads : {1u, 4u}) {
    ThreadPool pool(threads);
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    matvec_pair(affine_view(gate), affine_view(up), x.data(), a.data(), b.data(), pool, DecodeInputs::Int8,
                [&](std::size_t begin, std::size_t end) {
                  std::lock_guard lock(mutex);
                  ranges.emplace_back(begin, end);
                }, 64);
    std::sort(ranges.begin(), ranges.end());
    std::size_t at = 0;
    for (const auto& [begin, end] : ranges) {
      EXPECT_EQ(begin, at);
      EXPECT_TRUE(end % 64 == 0 || end == 336) << threads << " threads: " << begin << ".." << end;
      at = end;
    }
    EXPECT_EQ(at, 336u);
  }
}

TEST(ProductKernelsTest, WideFewInputRowsEqualOneInputRowsBitForBit) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (!avx2_kernels_run() || !__builtin_cpu_supports("avx512f") ||
      !__builtin_cpu_supports("avx512dq") || !__builtin_cpu_supports("avx512vl"))
    GTEST_SKIP() << "this CPU has no AVX-512";
  struct Case {
    int bits;
    int group;
    std::int64_t cols;
    DType scales;
  };
  const Case cases[] = {{4, 64, 256, DType::BF16}, {4, 64, 896, DType::F16}, {4, 128, 384, DType::BF16},
                        {4, 32, 256, DType::BF16}, {8, 64, 256, DType::F16}};
  const std::int64_t rows = 37, begin = 3, end = 36;
  for (const Case& c : cases) {
    AffineWeights stored = testing::quantize_affine(testing::random_floats(rows * c.cols, 90u + c.bits), rows, c.cols,
                                                    c.bits, c.group, c.scales);
    const Linear m = affine_view(stored);
    const std::int64_t groups = c.cols / c.group;
    for (std::int64_t n = 2; n <= 8; ++n) {
      const std::string what = std::to_string(c.bits) + " bits, group " + std::to_string(c.group) + ", " +
                               std::to_string(c.cols) + " columns, " + std::to_string(n) + " inputs";
      auto x = testing::random_floats(static_cast<std::size_t>(n * c.cols), 91u + static_cast<unsigned>(n));
      std::vector<float> sums(static_cast<std::size_t>(n * groups));
      for (std::int64_t j = 0; j < n; ++j)
        for (std::int64_t g = 0; g < groups; ++g) {
          float s = 0;
          for (std::int64_t k = 0; k < c.group; ++k) s = s + x[static_cast<std::size_t>(j * c.cols + g * c.group + k)];
          sums[static_cast<std::size_t>(j * groups + g)] = s;
        }
      std::vector<float> wide(static_cast<std::size_t>(n * rows), NAN);
      avx512_affine_inputs_rows(m, x.data(), n, sums.data(), wide.data(), begin, end);
      for (std::int64_t j = 0; j < n; ++j) {
        std::vector<float> alone(static_cast<std::size_t>(rows), NAN);
        avx2_product_kernels().affine_rows(m, x.data() + j * c.cols, sums.data() + j * groups, alone.data(), begin, end);
        EXPECT_EQ(std::memcmp(wide.data() + j * rows + begin, alone.data() + begin, (end - begin) * sizeof(float)), 0)
            << what << ", input " << j;
        // Rows outside the range stay untouched.
        EXPECT_TRUE(std::isnan(wide[static_cast<std::size_t>(j * rows)]) &&
                    std::isnan(wide[static_cast<std::size_t>(j * rows + end)]))
            << what << ", input " << j;
      }
    }
  }
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

}  // namespace
}  // namespace nerrin
