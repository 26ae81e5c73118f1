// Token choice on the GPU against the CPU sampler: the same ids for the same
// logits, settings, seed and step.

#include "engine/gpu/gpu_sampling.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/gpu/gpu_backend.h"
#include "engine/testing/error_of.h"

namespace nerrin {
namespace {

using testing::error_of;

// GTEST_SKIP in SetUp keeps the test body from running, so a machine without a device reports
// these tests as skipped, not failed.
class GpuSamplingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (metal_device_name().empty()) GTEST_SKIP() << "no Vulkan device on this machine";
  }
};

// Rows of random logits with runs of equal values, as quantized heads give.
std::vector<float> random_rows(int rows, int vocab, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  std::vector<float> logits(static_cast<std::size_t>(rows) * vocab);
  for (float& v : logits) v = normal(rng);
  // Copies land at indexes 7, 20, 33 and so on, each taken from 7 places earlier (7 from 0, 20
  // from 13). No source is itself overwritten, so each copy leaves an exact tie for the samplers
  // to resolve alike.
  for (std::size_t i = 7; i < logits.size(); i += 13) logits[i] = logits[i - 7];
  return logits;
}

TEST_F(GpuSamplingTest, MatchesTheCpuSamplerForEachSetting) {
  struct Case {
    const char* label;
    SamplingParams params;
  };
  // The top_p seed has bits set in both 32-bit halves. It therefore also checks that the whole
  // 64-bit seed reaches the kernel, whose push constants carry it as two words.
  const Case cases[] = {
      {"greedy", {0.0f, 1.0f, 0, 0.0f, 1}},
      {"top_k 1 at any temperature", {0.8f, 1.0f, 1, 0.0f, 2}},
      {"temperature only", {0.7f, 1.0f, 0, 0.0f, 3}},
      {"top_k", {1.0f, 1.0f, 20, 0.0f, 4}},
      {"top_k past the vocabulary", {1.0f, 1.0f, 5000, 0.0f, 5}},
      {"top_p", {0.9f, 0.8f, 0, 0.0f, 0xFFFFFFFF12345678ull}},
      {"min_p", {1.2f, 1.0f, 0, 0.05f, 7}},
      {"all filters", {0.6f, 0.9f, 40, 0.02f, 8}},
      {"min_p 1 keeps the maxima", {1.0f, 1.0f, 0, 1.0f, 9}},
  };
  const int vocab = 1000;
  const std::vector<float> logits = random_rows(3, vocab, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int step = 5, count = 4;
    // Ids come back row by row, `count` steps to a row: row r at step 5 + s sits at r * 4 + s,
    // twelve ids in all.
    const std::vector<int> got = metal_sample_rows(logits, vocab, c.params, step, count);
    ASSERT_EQ(got.size(), 3u * count);
    for (int r = 0; r < 3; ++r)
      for (int s = 0; s < count; ++s)
        EXPECT_EQ(got[r * count + s], sample_token(logits.data() + r * vocab, vocab, c.params, step + s))
            << "row " << r << " step " << step + s;
  }
}

TEST_F(GpuSamplingTest, TiesAndCuts) {
  // Two equal maxima: the lower id.
  std::vector<float> two_max = {0.5f, 3.0f, -1.0f, 3.0f, 2.0f};
  EXPECT_EQ(metal_sample_rows(two_max, 5, {}, 0, 1), std::vector<int>{1});
  // min_p 1 keeps only ids equal to the maximum, whatever the noise.
  const SamplingParams only_max{1.0f, 1.0f, 0, 1.0f, 42};
  for (const int token : metal_sample_rows(two_max, 5, only_max, 0, 16)) EXPECT_TRUE(token == 1 || token == 3);
  // A top-k cut inside a run of equal logits keeps the whole run.
  const std::vector<float> run = {1.0f, 5.0f, 4.0f, 4.0f, 4.0f, 0.0f};
  // The second largest logit is 4, so the cut falls at 4 and ids 2, 3 and 4 all stay beside id 1.
  // Temperature 100 flattens the four weights to about a quarter each; 64 draws then miss a given
  // id with a chance near 0.75^64, about 1e-8.
  const SamplingParams top2{100.0f, 1.0f, 2, 0.0f, 3};
  std::vector<bool> seen(run.size());
  for (const int token : metal_sample_rows(run, 6, top2, 0, 64)) seen[token] = true;
  EXPECT_TRUE(seen[1] && seen[2] && seen[3] && seen[4]);
  EXPECT_FALSE(seen[0] || seen[5]);
  // Only negative infinities: id 0, as on the CPU.
  const std::vector<float> none(4, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(metal_sample_rows(none, 4, {}, 0, 1), std::vector<int>{0});
}

TEST_F(GpuSamplingTest, RowsAndStepsAndMessages) {
  const std::vector<float> logits = random_rows(2, 50, 5);
  const SamplingParams p{1.0f, 1.0f, 0, 0.0f, 77};
  const std::vector<int> all = metal_sample_rows(logits, 50, p, 3, 3);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(metal_sample_rows(logits, 50, p, 3, 3), all) << "the draw repeats";
  // all[4] is row 1 at step 4 (1 * 3 + 4 - 3). Sampling that row alone from step 4 must give the
  // same id, so a draw may depend on the logits, seed and step but not on the row's place or the
  // first step of the call.
  EXPECT_EQ(metal_sample_rows({logits.begin() + 50, logits.end()}, 50, p, 4, 1), std::vector<int>{all[4]});
  struct Case {
    std::vector<float> logits;
    int vocab;
    SamplingParams params;
    int step;
    int count;
    const char* message;
  };
  // The 100 logits make two rows of 50 but leave 10 over at a vocabulary of 30. A vocabulary of 0
  // and empty logits must get that same message.
  const Case cases[] = {
      {logits, 50, {-1.0f, 1.0f, 0, 0.0f, 0}, 0, 1, "nerrin: sampling: temperature must be finite and >= 0"},
      {logits, 0, p, 0, 1, "nerrin: metal sample: logits are not whole rows"},
      {logits, 30, p, 0, 1, "nerrin: metal sample: logits are not whole rows"},
      {{}, 50, p, 0, 1, "nerrin: metal sample: logits are not whole rows"},
      {logits, 50, p, -1, 1, "nerrin: metal sample: bad step range"},
      {logits, 50, p, 0, 0, "nerrin: metal sample: bad step range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error_of([&] { metal_sample_rows(c.logits, c.vocab, c.params, c.step, c.count); }), c.message);
  }
}

}  // namespace
}  // namespace nerrin
