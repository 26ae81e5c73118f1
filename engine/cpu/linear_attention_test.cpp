// Linear-attention layers on the CPU decoder: the convolution and recurrent
// states carry across passes of any length, and a speculative verify followed
// by a partial accept leaves the state of sequential decodes.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/cpu/varied_weights.h"
#include "engine/model/config_test_support.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

// The bool parameter picks fused or split input projections for the tiny model. The tests run on
// decoders made from one set of loaded weights, so a difference between two of them comes from how
// the tokens were cut into passes, not from the weights.
class DecoderCpuLinearAttentionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::TinyModel model(testing::kQwen3_5, testing::ExpertLayout::stacked, /*fused_linear_attention=*/GetParam());
    testing::vary_weights(model);
    weights_ = testing::write_and_load(model, dir_.path());
    // tokens() and continuation() both depend on vocab_, so it is taken from the loaded
    // configuration before a test body runs.
    vocab_ = weights_->config.vocab_size;
  }

  // Each call gives a new decoder with its own position and states over the shared weights.
  // `chunk` limits the rows of one prefill pass; the context of 64 leaves room for the longest
  // sequence here, 13 prompt tokens and 5 decoded ones.
  std::unique_ptr<Model> make(int chunk) const {
    LoadOptions options;
    options.max_context = 64;
    options.prefill_chunk = chunk;
    options.threads = 3;
    return make_decoder_cpu(weights_, options);
  }

  // Fixed, repeatable token ids, kept in range by the modulo. With a vocabulary of 64, tokens(4)
  // is 7, 30, 53, 12; the salt shifts the start so that prompt, fed tokens and continuation
  // differ.
  std::vector<int> tokens(int n, int salt = 0) const {
    std::vector<int> t;
    for (int i = 0; i < n; ++i) t.push_back((i * 23 + 7 + salt) % vocab_);
    return t;
  }

  // The logits of decoding `next` one by one: they depend on every state.
  std::vector<float> continuation(Model& m, const std::vector<int>& next) const {
    std::vector<float> all;
    for (int token : next) {
      const float* row = m.decode(token);
      // The row is copied before the next decode, so the result does not rely on how long the
      // decoder keeps the returned pointer valid.
      all.insert(all.end(), row, row + vocab_);
    }
    return all;
  }

  void expect_close(const std::vector<float>& got, const std::vector<float>& want, const std::string& where) const {
    // The sizes must agree first, because the loop indexes both vectors by the length of `want`. A
    // failed ASSERT leaves this helper at the first mismatch, but the calling test goes on to its
    // next comparison.
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(got[i], want[i], 1e-5f * (1 + std::abs(want[i]))) << where << " at " << i;
  }

  // Members are destroyed in reverse order, so the fixture gives up its reference to the weights
  // before the directory object is destroyed.
  testing::TempDir dir_;
  std::shared_ptr<DecoderWeights> weights_;
  int vocab_ = 0;
};

// The reference takes all 13 tokens in one pass. Comparing the last row alone could miss a wrong
// state, so five more tokens are decoded from each decoder and compared as well.
TEST_P(DecoderCpuLinearAttentionTest, PrefillInAnyChunkSizeGivesTheSameLogitsAndState) {
  const auto prompt = tokens(13);
  const auto next = tokens(5, 3);
  auto whole = make(16);
  const float* row = whole->prefill(prompt.data(), 13);
  std::vector<float> want(row, row + vocab_);
  const auto want_next = continuation(*whole, next);
  // These sizes give even and uneven cuts: 1 makes thirteen single-row passes, 5 makes passes of
  // 5, 5 and 3, and 12 leaves a last pass of one row.
  for (int chunk : {1, 2, 3, 5, 12}) {
    const std::string where = "chunk " + std::to_string(chunk);
    auto m = make(chunk);
    row = m->prefill(prompt.data(), 13);
    expect_close(std::vector<float>(row, row + vocab_), want, where);
    expect_close(continuation(*m, next), want_next, where + ", decoding after it");
  }
  // Two prefills in a row continue the sequence; reset clears the states.
  auto split = make(16);
  // Both calls fit in a chunk of 16, so here the cut after six tokens comes from the caller and
  // not from the decoder's own chunking.
  split->prefill(prompt.data(), 6);
  row = split->prefill(prompt.data() + 6, 7);
  expect_close(std::vector<float>(row, row + vocab_), want, "two prefills");
  // The same prompt is run again on a used decoder. Any convolution or recurrent state left from
  // the 13 earlier tokens would change the logits.
  split->reset();
  row = split->prefill(prompt.data(), 13);
  expect_close(std::vector<float>(row, row + vocab_), want, "after reset");
}

// One decoder takes the tokens singly, another takes them in one verify pass and keeps a prefix.
// The returned rows, the position and the later logits are all compared, since each can be wrong
// while the others are right.
TEST_P(DecoderCpuLinearAttentionTest, VerifyThenAcceptLeavesTheStateOfSequentialDecodes) {
  const auto prompt = tokens(9);
  const auto fed = tokens(5, 11);  // one verify pass of five tokens
  const auto next = tokens(4, 29);
  // The range includes 5, where nothing is rejected, so the full accept is tested along with the
  // partial ones.
  for (int accepted = 1; accepted <= 5; ++accepted) {
    const std::string where = "accept " + std::to_string(accepted) + " of 5";
    auto sequential = make(8);
    sequential->prefill(prompt.data(), 9);
    std::vector<float> want_rows;
    for (int i = 0; i < 5; ++i) {
      const float* row = sequential->decode(fed[i]);
      // Rows after the accepted prefix are left out, because the comparison with the verify rows
      // below covers only that prefix.
      if (i < accepted) want_rows.insert(want_rows.end(), row, row + vocab_);
    }
    // The reference has decoded all five; rebuild it with only the accepted ones.
    sequential->reset();
    sequential->prefill(prompt.data(), 9);
    for (int i = 0; i < accepted; ++i) sequential->decode(fed[i]);
    const auto want_next = continuation(*sequential, next);

    auto speculative = make(8);
    speculative->prefill(prompt.data(), 9);
    const float* rows = speculative->verify(fed.data(), 5);
    // verify returns one row of vocab_ logits per fed token, in order, so the first accepted *
    // vocab_ floats belong to the accepted tokens.
    expect_close(std::vector<float>(rows, rows + static_cast<std::size_t>(accepted) * vocab_), want_rows,
                 where + ", verify rows");
    speculative->accept(accepted);
    // The verify pass fed five tokens, but the position may advance only by the accepted ones:
    // accepting 2 of 5 after a prompt of 9 gives 11.
    EXPECT_EQ(speculative->position(), 9 + accepted) << where;
    expect_close(continuation(*speculative, next), want_next, where + ", decoding after it");
  }
}

TEST_P(DecoderCpuLinearAttentionTest, RepeatedPartialAcceptsKeepFollowingTheSequence) {
  // verify 3 / accept 1 / verify 4 / accept 2 must equal decoding the three accepted tokens.
  const auto prompt = tokens(7);
  auto speculative = make(8);
  speculative->prefill(prompt.data(), 7);
  const std::vector<int> first = {5, 9, 11};
  speculative->verify(first.data(), 3);
  // Keeps the 5 and drops 9 and 11. The second verify must therefore start from the state after
  // the prompt and the 5, and take its own saved states from there.
  speculative->accept(1);
  const std::vector<int> second = {13, 2, 40, 41};
  speculative->verify(second.data(), 4);
  // Keeps 13 and 2, so the whole sequence after the prompt is 5, 13, 2, the one the sequential
  // decoder gets below.
  speculative->accept(2);
  EXPECT_THROW(speculative->accept(1), Error);  // nothing pending any more

  auto sequential = make(8);
  sequential->prefill(prompt.data(), 7);
  for (int token : {5, 13, 2}) sequential->decode(token);
  const auto next = tokens(3, 17);
  expect_close(continuation(*speculative, next), continuation(*sequential, next), "after two speculative steps");

  // A reset in the middle of a speculative step starts from zero states.
  speculative->verify(first.data(), 3);
  // The reset comes while three verified tokens are still waiting for an accept, so the live
  // states already include them; the prefill below must show no trace of them.
  speculative->reset();
  auto fresh = make(8);
  const float* a = speculative->prefill(prompt.data(), 7);
  const float* b = fresh->prefill(prompt.data(), 7);
  expect_close(std::vector<float>(a, a + vocab_), std::vector<float>(b, b + vocab_), "reset after a verify");
}

// The fused model receives the split model's own matrix rows in another order. A mistake in how
// the loader or the decoder takes the fused layout apart then shows up as different logits.
TEST(LinearAttentionBlockTest, FusedAndSplitProjectionsOfTheSameMatricesGiveTheSameLogits) {
  testing::TinyModel split(testing::kQwen3_5);
  testing::vary_weights(split);
  testing::TinyModel fused(testing::kQwen3_5, testing::ExpertLayout::stacked, /*fused_linear_attention=*/true);
  const DecoderConfig& c = split.config();
  // r is the number of value heads that share one key head; it sets how many value and gate rows
  // go into each key head's block.
  const int kh = c.linear_num_key_heads, vh = c.linear_num_value_heads, r = vh / kh;
  const int dk = c.linear_key_head_dim, dv = c.linear_value_head_dim, d = c.hidden_size;
  // Everything but the input projections is copied unchanged, so the row order of those
  // projections is the one thing that differs.
  for (const auto& [name, tensor] : split.tensors())
    if (name.find("in_proj") == std::string::npos) fused.put_raw(name, tensor);
  for (int layer = 0; layer < c.num_hidden_layers; ++layer) {
    if (!c.is_linear(layer)) continue;
    const std::string y = "model.layers." + std::to_string(layer) + ".linear_attn.";
    const auto qkv = split.values(y + "in_proj_qkv.weight"), z = split.values(y + "in_proj_z.weight");
    const auto b = split.values(y + "in_proj_b.weight"), a = split.values(y + "in_proj_a.weight");
    std::vector<float> qkvz, ba;
    // Appends `count` whole rows of d values, starting at row `first`. Interleaving by rows is
    // enough because each row produces one output feature from the d inputs.
    const auto rows = [&](std::vector<float>& to, const std::vector<float>& from, int first, int count) {
      to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(first) * d,
                from.begin() + static_cast<std::ptrdiff_t>(first + count) * d);
    };
    // The split matrix holds all queries, then all keys, then all values, while the fused one
    // holds a full block per key head. With kh = 2, vh = 4, dk = 3 and dv = 5, block 1 takes qkv
    // rows 3 to 5, 9 to 11 and 22 to 31, then rows 10 to 19 of z.
    for (int g = 0; g < kh; ++g) {
      rows(qkvz, qkv, g * dk, dk);                        // queries of key head g
      rows(qkvz, qkv, kh * dk + g * dk, dk);              // its keys
      rows(qkvz, qkv, 2 * kh * dk + g * r * dv, r * dv);  // values of its value heads
      rows(qkvz, z, g * r * dv, r * dv);                  // their output gates
      // The b rows of a key head come before its a rows, and both repeat per key head, giving 2 *
      // vh rows in total.
      rows(ba, b, g * r, r);
      rows(ba, a, g * r, r);
    }
    const int64_t total = static_cast<int64_t>(qkvz.size()) / d;
    fused.put_values(y + "in_proj_qkvz.weight", {total, d}, qkvz);
    fused.put_values(y + "in_proj_ba.weight", {2 * vh, d}, ba);
  }
  testing::TempDir split_dir, fused_dir;
  LoadOptions options;
  options.max_context = 32;
  options.prefill_chunk = 8;
  options.threads = 2;
  auto a = make_decoder_cpu(testing::write_and_load(split, split_dir.path()), options);
  auto b = make_decoder_cpu(testing::write_and_load(fused, fused_dir.path()), options);
  const std::vector<int> tokens = {4, 8, 15, 16, 23, 42, 7};
  const float* x = a->prefill(tokens.data(), 7);
  const float* y = b->prefill(tokens.data(), 7);
  // Exact equality, without a tolerance: reordering the rows of a projection must not change the
  // arithmetic of any single row.
  EXPECT_EQ(std::vector<float>(x, x + c.vocab_size), std::vector<float>(y, y + c.vocab_size));
}

// Runs every TEST_P above twice, with false named "split" and true named "fused" in the test
// names.
INSTANTIATE_TEST_SUITE_P(SplitAndFusedProjections, DecoderCpuLinearAttentionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "fused" : "split"; });

}  // namespace
}  // namespace nerrin
