// The generation loops on the CPU decoder: speculative greedy output and the
// state it leaves match plain greedy decoding token for token.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/cpu/make_decoder_cpu.h"
#include "engine/cpu/varied_weights.h"
#include "engine/model/config_test_support.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/testing/tiny_model_tensors.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

// Builds a new decoder over shared weights, so runs do not share caches or counters. A pass takes
// at most 8 tokens, so the ten-token prompts below cannot go through in one, and 64 positions
// leave room for prompt, output and the extra decode.
std::unique_ptr<Model> make(const std::shared_ptr<DecoderWeights>& weights) {
  LoadOptions options;
  options.max_context = 64;
  options.prefill_chunk = 8;
  options.threads = 2;
  return make_decoder_cpu(weights, options);
}

// Takes plain greedy output as the reference, then repeats the generation with several draft
// settings. Drafting may change how many passes are needed, but not the tokens, the final position
// or the logits of the next step.
TEST(DecoderCpuGenerateTest, SpeculativeGreedyEqualsPlainGreedy) {
  // A dense model, and one with latent attention and routed and shared experts
  // (whose verify passes route several tokens at once).
  for (const bool latent : {false, true}) {
    SCOPED_TRACE(latent ? "deepseek_v3" : "llama");
    testing::TempDir dir;
    testing::TinyModel tiny(latent ? testing::kDeepseekV3 : testing::kLlama);
    if (latent) testing::vary_weights(tiny);
    const auto weights = testing::write_and_load(tiny, dir.path());
    // The prompt repeats a four-token cycle, so drafts copied from earlier text have something to
    // match.
    const std::vector<int> prompt = {3, 9, 27, 17, 3, 9, 27, 17, 3, 9};
    const int max_new = 30;
    auto plain = make(weights);
    const auto want = plain->generate(prompt, max_new, SamplingParams{}, false, nullptr, nullptr);
    ASSERT_EQ(static_cast<int>(want.size()), max_new);
    // Confirms that the reference run did no speculation; otherwise the comparison would set
    // speculative output against itself.
    EXPECT_EQ(plain->verify_passes, 0);

    struct Setting {
      DraftPolicy policy;
      int draft_tokens;
      bool quote_reference;  // the reference holds the true continuation
    };
    for (const Setting& s : {Setting{DraftPolicy::fixed, 4, false}, Setting{DraftPolicy::adaptive, 7, false},
                             Setting{DraftPolicy::fixed, 7, true}, Setting{DraftPolicy::adaptive, 3, true}}) {
      auto m = make(weights);
      m->draft_tokens = s.draft_tokens;
      m->draft_policy = s.policy;
      if (s.quote_reference) {
        m->draft_reference = prompt;
        // The reference is the prompt followed by the expected output, so a draft quoted from it
        // can be right. That is why accepted tokens are required below for these settings and not
        // for the others.
        m->draft_reference.insert(m->draft_reference.end(), want.begin(), want.end());
      }
      GenerationTiming timing;
      const auto got = m->generate(prompt, max_new, SamplingParams{}, false, &timing, nullptr);
      const std::string where = "policy " + std::to_string(static_cast<int>(s.policy)) + " drafts " +
                                std::to_string(s.draft_tokens) + (s.quote_reference ? " quoting" : "");
      EXPECT_EQ(got, want) << where;
      // One time is expected per token, even when a single pass accepts several.
      EXPECT_EQ(timing.token_times.size(), got.size()) << where;
      EXPECT_EQ(m->position(), plain->position()) << where;
      if (s.quote_reference) {
        EXPECT_GT(m->accepted_tokens, 0) << where;
      }
      // The next step sees the same state as after sequential decodes.
      const float* a = plain->decode(want.back());
      const float* b = m->decode(got.back());
      // The tokens must match exactly, while the logits get a small tolerance because batched and
      // one-by-one passes may round differently. ASSERT stops at the first bad logit instead of
      // reporting the whole vocabulary.
      for (int k = 0; k < m->vocab_size(); ++k) ASSERT_NEAR(a[k], b[k], 1e-4f) << where << " logit " << k;
      // The decode above moved plain one token further. Resetting and generating again brings it
      // back to the state just after generation, which the next setting's position and logits are
      // compared with.
      plain->reset();
      plain->generate(prompt, max_new, SamplingParams{}, false, nullptr, nullptr);
    }
  }
}

// Runs the same comparison with drafts from the prediction head, from lookup and from both.
// Linear-attention state makes partial accepts the delicate case: what rejected drafts added must
// be gone before the next token.
TEST(DecoderCpuGenerateTest, PredictionHeadDraftsKeepGreedyOutputOnLinearAttention) {
  // qwen3_5 and qwen3_next mix linear-attention layers (rewound on partial
  // accepts) with full attention and carry a one-layer prediction head; the
  // qwen3_next head and layers route through experts.
  for (const bool next_family : {false, true}) {
    SCOPED_TRACE(next_family ? "qwen3_next" : "qwen3_5");
    testing::TempDir dir;
    testing::TinyModel tiny(next_family ? testing::kQwen3Next : testing::kQwen3_5, testing::ExpertLayout::stacked,
                            next_family);
    // The head is added before the weights are varied and the model is written, so that its
    // tensors take part in both steps.
    tiny.add_mtp_head("mtp.");
    testing::vary_weights(tiny);
    const auto weights = testing::write_and_load(tiny, dir.path());
    const std::vector<int> prompt = {3, 9, 27, 17, 3, 9, 27, 17, 3, 9};
    const int max_new = 24;
    auto plain = make(weights);
    const auto want = plain->generate(prompt, max_new, SamplingParams{}, false, nullptr, nullptr);
    ASSERT_EQ(static_cast<int>(want.size()), max_new);
    const float* row = plain->decode(want.back());
    // The logits are copied once, so all settings compare with the same values and plain need not
    // be regenerated as in the test above.
    const std::vector<float> next(row, row + plain->vocab_size());

    struct Setting {
      Drafter drafter;
      DraftPolicy policy;
      int draft_tokens;
    };
    for (const Setting& s :
         {Setting{Drafter::mtp, DraftPolicy::fixed, 3}, Setting{Drafter::mtp, DraftPolicy::adaptive, 5},
          Setting{Drafter::both, DraftPolicy::fixed, 4}, Setting{Drafter::lookup, DraftPolicy::fixed, 4}}) {
      const std::string where = "drafter " + std::to_string(static_cast<int>(s.drafter)) + " policy " +
                                std::to_string(static_cast<int>(s.policy)) + " drafts " +
                                std::to_string(s.draft_tokens);
      auto m = make(weights);
      m->drafter_kind = s.drafter;
      m->draft_policy = s.policy;
      m->draft_tokens = s.draft_tokens;
      EXPECT_EQ(m->generate(prompt, max_new, SamplingParams{}, false, nullptr, nullptr), want) << where;
      // Equal output alone would also pass if no drafting took place, so the counters show that
      // verify passes ran and, where the head is in use, that tokens were drafted.
      EXPECT_GT(m->verify_passes, 0) << where;
      if (s.drafter != Drafter::lookup) {
        EXPECT_GT(m->drafted_tokens, 0) << where;
      }
      // A rewind error too small to change a greedy choice would still show in these logits.
      const float* b = m->decode(want.back());
      for (int k = 0; k < m->vocab_size(); ++k) ASSERT_NEAR(b[k], next[k], 1e-4f) << where << " logit " << k;
    }
  }
}

}  // namespace
}  // namespace nerrin
