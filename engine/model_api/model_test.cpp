/*
 * Checks what Model does for a backend that implements only its pure virtual functions.
 * BareModel's overrides return constants and never move a position, so the behaviour under test
 * comes from the base class. The tests read the defaults, then compare the full text of each
 * refusal through error_of, and finally confirm that a refused injection is not kept.
 */
#include "engine/model_api/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/testing/error_of.h"

namespace nerrin {
namespace {

// A backend that overrides only what every backend must.
class BareModel : public Model {
 public:
  const char* backend() const override { return "bare"; }
  const char* architecture() const override { return "llama"; }
  int vocab_size() const override { return 4; }
  int max_context() const override { return 8; }
  int position() const override { return 0; }
  std::int64_t weight_bytes() const override { return 0; }
  const std::vector<std::int32_t>& eos_token_ids() const override { return eos_; }
  void reset() override {}
  const float* prefill(const int*, int) override { return logits_; }
  const float* decode(int) override { return logits_; }
  // Exposes the protected member so a test can see whether inject stored anything.
  bool has_pending() const { return !pending_injection_.empty(); }

 private:
  std::vector<std::int32_t> eos_;
  // Four entries to match vocab_size(), since callers may read that many logits from the pointer.
  float logits_[4] = {};
};

using testing::error_of;

TEST(ModelTest, Defaults) {
  BareModel m;
  EXPECT_STREQ(m.kv_cache(), "f32");
  EXPECT_EQ(m.device(), "cpu");
  EXPECT_EQ(m.max_sequences(), 1);
  EXPECT_EQ(m.sequence(), 0);
  EXPECT_FALSE(m.can_verify());
  EXPECT_FALSE(m.has_mtp());
  EXPECT_FALSE(m.accepts_injection());
  EXPECT_EQ(m.verify_token_cost(), 0.25);
  EXPECT_EQ(m.batch_logits(), nullptr);
  EXPECT_EQ(m.profiler, nullptr);
  EXPECT_EQ(m.draft_tokens, 0);
  EXPECT_EQ(m.drafter_kind, Drafter::lookup);
  EXPECT_EQ(m.draft_policy, DraftPolicy::fixed);
}

TEST(ModelTest, UnsupportedOperationsNameTheBackend) {
  BareModel m;
  const int token = 1;
  // Index 0 is the one sequence the base holds, so selecting it succeeds and 1 is the first index
  // refused.
  EXPECT_EQ(error_of([&] { m.select_sequence(0); }), "(no error)");
  EXPECT_EQ(error_of([&] { m.select_sequence(1); }), "nerrin: bare: this backend holds one sequence");
  // Even an empty batch is refused, because the base fails without looking at the steps.
  EXPECT_EQ(error_of([&] { m.decode_batch({}); }), "bare: batched decoding is not supported on this backend");
  EXPECT_EQ(error_of([&] { m.verify(&token, 1); }), "bare: speculative decoding is not supported on this backend");
  EXPECT_EQ(error_of([&] { m.accept(1); }), "bare: speculative decoding is not supported on this backend");
  EXPECT_EQ(error_of([&] { m.follow_mtp(false); }), "(no error)");
  EXPECT_EQ(error_of([&] { m.follow_mtp(true); }), "nerrin: bare: multi-token prediction is not supported on this backend");
  EXPECT_EQ(error_of([&] { m.mtp_draft(1, 2, nullptr); }), "bare: multi-token prediction is not supported on this backend");
}

TEST(ModelTest, InjectIsRefusedWithoutSupport) {
  BareModel m;
  PromptInjection in;
  // One position with a two-float row makes the injection non-empty, so has_pending() would be
  // true had it been stored.
  in.positions = {0};
  in.feature_rows = {1, 2};
  EXPECT_EQ(error_of([&] { m.inject(std::move(in)); }), "nerrin: the bare backend does not take image features yet");
  EXPECT_FALSE(m.has_pending());
}

}  // namespace
}  // namespace nerrin
