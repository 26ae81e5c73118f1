// The prediction head's switch and drafting limits on the CPU decoder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/cpu/decoder_cpu.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/model/config_test_support.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/profiling/profiler.h"
#include "engine/profiling/traffic.h"
#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

using testing::error_of;

// The chunk of 4 matters to the profiling test, which counts the passes of a longer prompt.
std::unique_ptr<Model> make_with_mtp(const std::shared_ptr<DecoderWeights>& weights, int max_context = 16) {
  LoadOptions options;
  options.max_context = max_context;
  options.prefill_chunk = 4;
  options.threads = 2;
  return make_decoder_cpu(weights, options);
}

// The fixture's checkpoint has a prediction head; the test of a model without one loads its own
// weights.
class DecoderCpuMtpSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TinyModel model(testing::kQwen3_5);
    model.add_mtp_head("mtp.");
    weights_ = testing::write_and_load(model, dir_.path());
  }
  testing::TempDir dir_;
  std::shared_ptr<DecoderWeights> weights_;
};

TEST_F(DecoderCpuMtpSwitchTest, FollowsOnlyFromAnEmptyContext) {
  auto m = make_with_mtp(weights_);
  EXPECT_TRUE(m->has_mtp());
  const std::vector<int> tokens = {1, 2, 3};
  m->prefill(tokens.data(), 3);
  // Three positions are already filled and the head has seen none of them, so switching on is
  // refused until the reset below.
  EXPECT_EQ(error_of([&] { m->follow_mtp(true); }), "nerrin: the MTP head must follow the model from an empty context");
  m->follow_mtp(false);  // switching off is always allowed
  m->reset();
  m->follow_mtp(true);
  // Returns early because the flag already has this value.
  m->follow_mtp(true);  // no change
  m->prefill(tokens.data(), 3);
  m->reset();  // keeps following
  // The flag is still set, but the reset put the position back to 0, so there is no last row to
  // draft from.
  EXPECT_EQ(error_of([&] { m->mtp_draft(1, 1, nullptr); }), "nerrin: the MTP head drafts once it has followed a pass");
  m->prefill(tokens.data(), 3);
  EXPECT_EQ(m->mtp_draft(1, 2, nullptr).size(), 2u) << "the flag survived the reset";
}

TEST_F(DecoderCpuMtpSwitchTest, DraftingLimits) {
  auto m = make_with_mtp(weights_, 8);
  m->follow_mtp(true);
  EXPECT_EQ(error_of([&] { m->mtp_draft(1, 1, nullptr); }), "nerrin: the MTP head drafts once it has followed a pass");
  const std::vector<int> tokens = {1, 2, 3, 4, 5};
  m->prefill(tokens.data(), 5);
  // Starts with three stale values, so an empty vector afterwards proves that a draft of zero
  // tokens still clears it.
  std::vector<float> logits(3, 1.0f);
  EXPECT_TRUE(m->mtp_draft(1, 0, &logits).empty());
  EXPECT_TRUE(logits.empty()) << "the logits are cleared";
  // The vocabulary has 64 entries, so 64 is the first id past the end; -1 tests the lower bound.
  EXPECT_EQ(error_of([&] { m->mtp_draft(64, 1, nullptr); }), "nerrin: token id out of range");
  EXPECT_EQ(error_of([&] { m->mtp_draft(-1, 1, nullptr); }), "nerrin: token id out of range");
  EXPECT_EQ(error_of([&] { m->mtp_draft(1, -1, nullptr); }), "nerrin: context length exceeded");
  // With 5 tokens in a context of 8, five drafts need 5 + 5 - 1 = 9 positions and are refused,
  // while four need exactly 8.
  EXPECT_EQ(error_of([&] { m->mtp_draft(1, 5, nullptr); }), "nerrin: context length exceeded");
  EXPECT_EQ(m->mtp_draft(1, 4, nullptr).size(), 4u) << "up to max_context";
  // Drafts are proposals: the position still counts the five prefilled tokens.
  EXPECT_EQ(m->position(), 5);
}

TEST_F(DecoderCpuMtpSwitchTest, RefusesImageFeaturesWhileFollowing) {
  auto m = make_with_mtp(weights_);
  m->follow_mtp(true);
  PromptInjection injection;
  injection.positions = {1};
  injection.feature_rows.assign(static_cast<size_t>(weights_->config.hidden_size), 0.5f);
  // The injection itself is accepted; the refusal comes from the prefill that would use it.
  m->inject(std::move(injection));
  const std::vector<int> tokens = {1, 2, 3};
  EXPECT_EQ(error_of([&] { m->prefill(tokens.data(), 3); }), "nerrin: the MTP head does not take image features yet");
  // The refusal must come before any token is processed, or the retry below would not start from
  // an empty context.
  EXPECT_EQ(m->position(), 0);
  m->prefill(tokens.data(), 3);  // the refused features are gone
  EXPECT_EQ(m->position(), 3);
}

TEST_F(DecoderCpuMtpSwitchTest, ProfilesTheHeadAndTheLinearAttentionSteps) {
  auto m = make_with_mtp(weights_);
  Profiler profiler;
  m->profiler = &profiler;
  m->follow_mtp(true);
  const std::vector<int> tokens = {1, 2, 3, 4, 5, 6};
  m->prefill(tokens.data(), 6);  // passes of 4 and 2 rows; the first token has no predecessor
  const ProfileSection* head = profiler.find("mtp");
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->call_count, 2u);
  const DecoderWeights::Mtp& mtp = *weights_->mtp;
  // The same sum that mtp_update reports for a pass: the joining projection, the key and value
  // projections and the embeddings of its rows.
  const auto head_bytes = [&](int rows) {
    return traffic::linear(mtp.fc, rows) + traffic::linear(mtp.layer.k_proj, rows) +
           traffic::linear(mtp.layer.v_proj, rows) + traffic::embed(weights_->embed_tokens, rows);
  };
  // The first pass has 3 pairs for its 4 tokens, the second has 2, because its first token pairs
  // with the last row of the first pass.
  EXPECT_DOUBLE_EQ(head->total_bytes, head_bytes(3) + head_bytes(2));
  for (const char* name : {"qkv", "rope_kv", "attention", "o_proj"}) {
    const ProfileSection* s = profiler.find(name);
    ASSERT_NE(s, nullptr) << name;
    // A lower bound, since other layers may record sections of the same names; three layers in two
    // passes give at least 6 calls.
    EXPECT_GE(s->call_count, 6u) << name << ": three linear-attention layers, two passes";
  }

  const ProfileSection* lm = profiler.find("lm_head");
  // The counts are copied out before drafting so that the check measures the increase. The section
  // may not exist yet, which counts as zero.
  const std::uint64_t calls = lm ? lm->call_count : 0;
  const double bytes = lm ? lm->total_bytes : 0;
  m->mtp_draft(1, 3, nullptr);
  lm = profiler.find("lm_head");
  ASSERT_NE(lm, nullptr);
  // Each drafted token costs one single-row product with the output matrix, so three drafts add
  // three calls.
  EXPECT_EQ(lm->call_count, calls + 3);
  EXPECT_DOUBLE_EQ(lm->total_bytes, bytes + 3 * traffic::linear(weights_->lm_head, 1));
}

// The error names the architecture and leaves the decoder usable; switching off is accepted
// because the flag was already off.
TEST_F(DecoderCpuMtpSwitchTest, AModelWithoutAHeadCannotFollowOne) {
  testing::TempDir dir;
  auto m = make_with_mtp(testing::write_and_load(testing::TinyModel(testing::kQwen3_5), dir.path()));
  EXPECT_FALSE(m->has_mtp());
  EXPECT_EQ(error_of([&] { m->follow_mtp(true); }),
            "nerrin: qwen3_5: this checkpoint has no multi-token prediction head");
  m->follow_mtp(false);
}

// A draft's attention piece held by a thread that lost its core still reads
// the head's cache after the draft returned: the next pass, which stores the
// head's keys and values, waits for it first.
TEST_F(DecoderCpuMtpSwitchTest, ThePassAfterADraftWaitsForItsLateAttentionBeforeStoring) {
  LoadOptions options;
  options.max_context = 128;
  options.prefill_chunk = 16;
  options.threads = 4;
  auto m = make_decoder_cpu(weights_, options);
  m->follow_mtp(true);
  std::vector<int> prompt;
  for (int i = 0; i < 70; ++i) prompt.push_back((i * 11 + 3) % 64);  // two blocks of positions
  m->prefill(prompt.data(), static_cast<int>(prompt.size()));
  const auto caller = std::this_thread::get_id();
  // `held` marks that a worker is stuck inside a piece, `release` lets it go, and `left` is set by
  // that worker on its way out.
  std::atomic<bool> held{false}, release{false}, left{false};
  cpu_detail::DecoderCpu::attention_piece_for_testing = [&] {
    // The calling thread is slowed in each piece, which gives the workers time to take one before
    // the caller has finished them all.
    if (std::this_thread::get_id() == caller) return std::this_thread::sleep_for(std::chrono::microseconds(20));
    bool no = false;
    // Just the first worker to arrive is held; later ones fail the exchange and run on.
    if (!held.compare_exchange_strong(no, true)) return;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    left = true;
  };
  // Whether a worker gets a piece depends on scheduling, so the draft is repeated up to 200 times.
  // It can return while the held worker is still inside its piece.
  for (int attempt = 0; attempt < 200 && !held; ++attempt) m->mtp_draft(5, 1, nullptr);
  ASSERT_TRUE(held) << "no worker took a piece of the head's attention";
  EXPECT_FALSE(left.load());
  // decode has to block until the held piece ends, so another thread must release it. The 20 ms
  // give a decode that does not wait time to finish first and fail the check.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  m->decode(5);
  // By now mtp_update has stored new keys and values, so the held worker must have left before
  // decode returned.
  EXPECT_TRUE(left.load()) << "the head's cache was stored into while a late computation read it";
  releaser.join();
  // This destroys the decoder, unlike m->reset(). It comes before the hook is cleared because the
  // decoder's threads call the hook, which refers to locals of this test.
  m.reset();
  cpu_detail::DecoderCpu::attention_piece_for_testing = nullptr;
}

}  // namespace
}  // namespace nerrin
