// The generation loops over a scripted backend whose next token is a fixed
// function of the tokens fed so far, so every path is predictable.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/model_api/model.h"
#include "engine/testing/error_of.h"

namespace nerrin {
namespace {

using testing::error_of;

// Bounds the scripted tokens: jumps are reduced modulo this size and the other steps modulo 6.
constexpr int kVocab = 16;

// Next token after a history: mostly a cycle, with a jump every fifth
// position so lookup drafts are sometimes wrong.
int next_token(const std::vector<int>& history) {
  // Needs a history of at least one token.
  const int last = history.back();
  const int n = static_cast<int>(history.size());
  // After [1, 2] the cycle gives 3. After five tokens ending in 4 the jump gives 31 % 16 = 15.
  return n % 5 == 0 ? (last * 7 + 3) % kVocab : (last + 1) % 6;
}

// The history vector is the whole model state. prefill replaces it, decode and verify append to
// it, and accept cuts it back, so a test can compare it directly with what sequential decoding
// would leave. The public counters record which path the loops took.
class ScriptedModel : public Model {
 public:
  const char* backend() const override { return "scripted"; }
  const char* architecture() const override { return "llama"; }
  int vocab_size() const override { return kVocab; }
  int max_context() const override { return 4096; }
  int position() const override { return static_cast<int>(history.size()); }
  std::int64_t weight_bytes() const override { return 0; }
  const std::vector<std::int32_t>& eos_token_ids() const override { return eos; }
  void reset() override { history.clear(); }
  const float* prefill(const int* tokens, int count) override {
    ++prefills;
    // Replaces the old history, so one model can serve several generate calls without a reset.
    history.assign(tokens, tokens + count);
    return row_after(history.size(), 0);
  }
  const float* decode(int token) override {
    ++decodes;
    history.push_back(token);
    return row_after(history.size(), 0);
  }
  bool can_verify() const override { return verifiable; }
  const float* verify(const int* tokens, int count) override {
    // Remembered because accept counts from the start of the verified tokens, not from the start
    // of the history.
    verify_start = history.size();
    history.insert(history.end(), tokens, tokens + count);
    rows.resize(static_cast<std::size_t>(count) * kVocab);
    // Row i must depend only on the tokens up to and including tokens[i], hence the prefix of
    // verify_start + i + 1.
    for (int i = 0; i < count; ++i) row_after(verify_start + i + 1, i);
    return rows.data();
  }
  void accept(int count) override {
    accepts.push_back(count);
    // Drops the rejected drafts from the tail. The count includes the token fed ahead of the
    // drafts.
    history.resize(verify_start + count);
  }
  bool has_mtp() const override { return true; }
  void follow_mtp(bool on) override {
    // Makes the order of calls in the loop testable: switching the head on after a prefill fails
    // here.
    if (on && !history.empty()) fail("nerrin: the head must be switched on at position 0");
    following = on;
  }
  // Right most of the time: every third guess is off by one.
  std::vector<int> mtp_draft(int token, int count, std::vector<float>*) override {
    // Works on a copy, since drafting must not advance the model state.
    std::vector<int> h = history;
    h.push_back(token);
    std::vector<int> out;
    for (int i = 0; i < count; ++i) {
      int t = next_token(h);
      // The count runs on across calls, so the wrong guesses fall at different places in
      // successive drafts.
      if (++mtp_calls % 3 == 0) t = (t + 1) % kVocab;
      out.push_back(t);
      // Later guesses build on a wrong one, so the rest of that draft follows a history the model
      // will not have.
      h.push_back(t);
    }
    return out;
  }

  // The cycle yields only 0 to 5, so 15 can come only from a jump, and only when the last token is
  // 4.
  std::vector<std::int32_t> eos = {15};
  std::vector<int> history;
  std::vector<int> accepts;
  int prefills = 0;
  int decodes = 0;
  int mtp_calls = 0;
  bool verifiable = true;
  bool following = false;

 private:
  // One-hot logits for the token after the first `length` fed tokens.
  const float* row_after(std::size_t length, int row) {
    // The buffer only grows here, and the return value is its start, not the row just written;
    // verify relies on the rows lying one after another.
    if (rows.size() < static_cast<std::size_t>(row + 1) * kVocab) rows.resize(static_cast<std::size_t>(row + 1) * kVocab);
    float* r = rows.data() + static_cast<std::size_t>(row) * kVocab;
    std::fill(r, r + kVocab, 0.0f);
    r[next_token(std::vector<int>(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(length)))] = 1.0f;
    return rows.data();
  }
  std::size_t verify_start = 0;
  std::vector<float> rows;
};

// What a plain greedy loop must produce, written out independently.
std::vector<int> expected_greedy(std::vector<int> history, int max_new, bool stop_at_eos) {
  // Generates without a model or logits, so an error in the loops cannot hide in the expected
  // values. The end token 15 matches the scripted model's default and is kept in the output.
  std::vector<int> out;
  while (static_cast<int>(out.size()) < max_new) {
    const int t = next_token(history);
    out.push_back(t);
    history.push_back(t);
    if (stop_at_eos && t == 15) break;
  }
  return out;
}

TEST(ModelGenerateTest, StopRulesAndCallbacks) {
  const SamplingParams greedy;
  {
    ScriptedModel m;
    EXPECT_TRUE(m.generate({1, 2}, 0, greedy, true, nullptr, nullptr).empty());
    EXPECT_EQ(m.prefills, 0) << "max_new 0 does not prefill";
  }
  {
    ScriptedModel m;
    int calls = 0;
    GenerationTiming timing;
    const auto out = m.generate({1, 2}, 1, greedy, true, &timing, [&](int) { return ++calls, true; });
    EXPECT_EQ(out, expected_greedy({1, 2}, 1, true));
    EXPECT_EQ(calls, 1);
    // The prefill logits already give the only token.
    EXPECT_EQ(m.decodes, 0);
    EXPECT_EQ(timing.token_times.size(), 1u);
    EXPECT_EQ(timing.decode_seconds, 0.0);
    EXPECT_GE(timing.first_token_seconds, 0.0);
  }
  {
    ScriptedModel m;
    std::vector<int> seen;
    GenerationTiming timing;
    const auto out = m.generate({1, 2}, 10, greedy, true, &timing, [&](int t) {
      seen.push_back(t);
      return seen.size() < 3;
    });
    // The token the callback refuses still belongs to the output.
    EXPECT_EQ(out.size(), 3u) << "false on the third token stops after it";
    EXPECT_EQ(seen, out);
    EXPECT_EQ(timing.token_times.size(), 3u);
    EXPECT_EQ(timing.decode_seconds, timing.token_times.back() - timing.token_times.front());
    // Two prompt tokens and the first two of three outputs have been fed, which makes 4.
    EXPECT_EQ(m.position(), 4) << "the last sampled token is never fed";
  }
  {
    ScriptedModel m;
    // Makes 3, the first token after this prompt, the end token.
    m.eos = {next_token({1, 2})};
    EXPECT_EQ(m.generate({1, 2}, 10, greedy, true, nullptr, nullptr).size(), 1u) << "an eos first token comes alone";
    m.reset();
    EXPECT_EQ(m.generate({1, 2}, 10, greedy, false, nullptr, nullptr).size(), 10u);
  }
  {
    ScriptedModel m;
    SamplingParams bad;
    bad.top_p = 2.0f;
    EXPECT_NE(error_of([&] { m.generate({1}, 4, bad, true, nullptr, nullptr); }), "(no error)");
    // An error thrown by the callback must leave generate unchanged.
    EXPECT_EQ(error_of([&] { m.generate({1}, 4, greedy, true, nullptr, [](int) -> bool { fail("nerrin: stop"); }); }),
              "nerrin: stop");
  }
}

TEST(ModelGenerateTest, SampledGenerationNeverSpeculates) {
  ScriptedModel m;
  // Drafting is asked for and the prompt repeats itself, so only the sampling settings keep the
  // loop plain.
  m.draft_tokens = 4;
  SamplingParams warm;
  warm.temperature = 0.8f;
  warm.top_k = 5;
  warm.seed = 7;
  m.generate({1, 2, 3, 1, 2, 3}, 12, warm, false, nullptr, nullptr);
  EXPECT_EQ(m.verify_passes, 0);
  EXPECT_TRUE(m.accepts.empty());
  // The first of the 12 tokens comes from the prefill, the other 11 from decodes.
  EXPECT_EQ(m.decodes, 11);
}

// Drafting may change how many passes are run, but not a single token. The settings cover good,
// useless and partly wrong drafts under both policies.
TEST(ModelGenerateSpeculativeTest, GreedyOutputEqualsPlainGreedyForEveryDrafterAndPolicy) {
  const std::vector<int> prompt = {0, 1, 2, 3, 4, 5, 0, 1};
  struct Setting {
    Drafter drafter;
    DraftPolicy policy;
    int draft_tokens;
    std::vector<int> reference;
  };
  const Setting settings[] = {
      {Drafter::lookup, DraftPolicy::fixed, 4, {}},
      {Drafter::lookup, DraftPolicy::adaptive, 4, {}},
      {Drafter::lookup, DraftPolicy::fixed, 3, {2, 3, 4, 5, 0, 1, 2, 3, 4}},
      {Drafter::mtp, DraftPolicy::fixed, 3, {}},
      {Drafter::mtp, DraftPolicy::adaptive, 5, {}},
      {Drafter::both, DraftPolicy::fixed, 2, {}},
      {Drafter::both, DraftPolicy::adaptive, 6, {9, 9}},
      {Drafter::lookup, DraftPolicy::fixed, 1, {}},
  };
  for (bool stop_at_eos : {false, true}) {
    // A limit of 1 ends after the prefill, and 2 leaves no room to draft. With 40 the end token
    // arrives as the 28th output, so stopping and not stopping give different lengths.
    for (int max_new : {1, 2, 5, 40}) {
      ScriptedModel plain;
      const auto want = plain.generate(prompt, max_new, SamplingParams{}, stop_at_eos, nullptr, nullptr);
      // Checks the plain loop against the independent one first, so that a later mismatch points
      // at speculation.
      ASSERT_EQ(want, expected_greedy(prompt, max_new, stop_at_eos));
      for (const Setting& s : settings) {
        ScriptedModel m;
        m.draft_tokens = s.draft_tokens;
        m.drafter_kind = s.drafter;
        m.draft_policy = s.policy;
        m.draft_reference = s.reference;
        std::vector<int> seen;
        GenerationTiming timing;
        const auto got = m.generate(prompt, max_new, SamplingParams{}, stop_at_eos, &timing, [&](int t) {
          seen.push_back(t);
          return true;
        });
        const std::string where = "drafter " + std::to_string(static_cast<int>(s.drafter)) + " policy " +
                                  std::to_string(static_cast<int>(s.policy)) + " max_new " + std::to_string(max_new);
        EXPECT_EQ(got, want) << where;
        EXPECT_EQ(seen, got) << where;
        EXPECT_EQ(timing.token_times.size(), got.size()) << where;
        // The newest token is never fed, just as in the plain loop.
        EXPECT_EQ(m.position(), static_cast<int>(prompt.size() + got.size()) - 1) << where;
        EXPECT_LE(m.accepted_tokens, m.drafted_tokens) << where;
        EXPECT_EQ(m.following, s.drafter != Drafter::lookup) << where;
        if (max_new == 40) {
          EXPECT_GT(m.verify_passes, 0) << where;
        }
        std::vector<int> history = prompt;
        // Leaves out the last output for the same reason. A rejected draft left behind by accept
        // would show up in this comparison.
        history.insert(history.end(), got.begin(), got.end() - 1);
        EXPECT_EQ(m.history, history) << where << ": the model state equals sequential decodes";
      }
    }
  }
}

TEST(ModelGenerateSpeculativeTest, CountersAcceptAndRoomForOneToken) {
  // The reference quotes the true continuation, so every draft matches.
  const std::vector<int> prompt = {0, 1};
  const auto truth = expected_greedy(prompt, 12, false);
  ScriptedModel m;
  m.draft_tokens = 3;
  // With the prompt in front, the suffix [0, 1, 2] after the first token is found at index 0 and
  // drafts 3, 4, 15.
  m.draft_reference = {0, 1};
  m.draft_reference.insert(m.draft_reference.end(), truth.begin(), truth.end());
  // Stale values show that generate resets the counters.
  m.verify_passes = m.drafted_tokens = m.accepted_tokens = 9;
  const auto out = m.generate(prompt, 6, SamplingParams{}, false, nullptr, nullptr);
  EXPECT_EQ(out, expected_greedy(prompt, 6, false));
  // Token 1 from the prefill; one verify of 3 drafts emits 4; then room is
  // 0, so the last token comes from a plain decode.
  EXPECT_EQ(m.accepts, (std::vector<int>{4}));
  EXPECT_EQ(m.verify_passes, 1);
  EXPECT_EQ(m.drafted_tokens, 3);
  EXPECT_EQ(m.accepted_tokens, 3);
  EXPECT_EQ(m.decodes, 1);
}

TEST(ModelGenerateSpeculativeTest, HeadMustStartAtPositionZero) {
  ScriptedModel m;
  m.draft_tokens = 2;
  m.drafter_kind = Drafter::mtp;
  const int token = 1;
  // Leaves one token in the history, so the loop's follow_mtp call is refused.
  m.decode(token);
  EXPECT_EQ(error_of([&] { m.generate({1, 2}, 4, SamplingParams{}, false, nullptr, nullptr); }),
            "nerrin: the head must be switched on at position 0");
  // Without verify the head is never switched on, so the same leftover history does no harm.
  m.verifiable = false;
  EXPECT_EQ(m.generate({1, 2}, 4, SamplingParams{}, false, nullptr, nullptr), expected_greedy({1, 2}, 4, false))
      << "a model that cannot verify runs the plain loop";
}

}  // namespace
}  // namespace nerrin
