// The prompt-to-tokens loops shared by every backend: they use only the Model
// operations.

#include <algorithm>
#include <chrono>

#include "engine/model_api/draft_sources.h"
#include "engine/model_api/model.h"

namespace nerrin {

namespace {

// The steady clock never runs backwards, so differences between two readings cannot be negative.
double now_seconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<double>(ns.count()) / 1e9;
}

bool is_eos(const std::vector<std::int32_t>& eos, int token) {
  return std::find(eos.begin(), eos.end(), token) != eos.end();
}

// Measures from the first token, taken at t1, to the last one, so a single token gives zero.
void finish_timing(GenerationTiming* timing, double t1) {
  if (timing) timing->decode_seconds = timing->token_times.empty() ? 0.0 : timing->token_times.back() - t1;
}

}  // namespace

std::vector<int> Model::generate(const std::vector<int>& prompt, int max_new, const SamplingParams& params,
                                 bool stop_at_eos, GenerationTiming* timing,
                                 const std::function<bool(int)>& on_token) {
  std::vector<int> out;
  // Returns before the sampling check and the counter reset, so the counters of an earlier run
  // remain.
  if (max_new < 1) return out;
  validate_sampling(params);
  verify_passes = 0;
  drafted_tokens = 0;
  accepted_tokens = 0;
  // Drafting needs greedy sampling and a backend that can verify; otherwise the plain loop below
  // runs, whatever draft_tokens says.
  if (draft_tokens >= 1 && is_greedy(params) && can_verify())
    return generate_speculative(prompt, max_new, params, stop_at_eos, timing, on_token);

  const std::vector<std::int32_t> eos = eos_token_ids();
  const int vocab = vocab_size();
  const double t0 = now_seconds();
  const float* logits = prefill(prompt.data(), static_cast<int>(prompt.size()));
  out.push_back(sample_token(logits, vocab, params, 0));
  const double t1 = now_seconds();
  if (timing) {
    timing->first_token_seconds = t1 - t0;
    timing->token_times.assign(1, t1);
  }
  bool go_on = !on_token || on_token(out.back());
  while (go_on && static_cast<int>(out.size()) < max_new) {
    // The end token stays in the output, and the loop stops before feeding it.
    if (stop_at_eos && is_eos(eos, out.back())) break;
    logits = decode(out.back());
    out.push_back(sample_token(logits, vocab, params, static_cast<int>(out.size())));
    if (timing) timing->token_times.push_back(now_seconds());
    go_on = !on_token || on_token(out.back());
  }
  finish_timing(timing, t1);
  return out;
}

// Each round drafts some tokens, feeds them after the last emitted one in a single verify, emits
// the model's own choices up to the first disagreement, and has the model keep only the agreed
// part.
std::vector<int> Model::generate_speculative(const std::vector<int>& prompt, int max_new,
                                             const SamplingParams& params, bool stop_at_eos,
                                             GenerationTiming* timing,
                                             const std::function<bool(int)>& on_token) {
  const std::vector<std::int32_t> eos = eos_token_ids();
  const int vocab = vocab_size();
  PromptLookupDrafter lookup(draft_reference);
  DraftBudget budget(verify_token_cost());
  const bool adaptive = draft_policy == DraftPolicy::adaptive;
  // Switched on before the prefill, while nothing of this prompt has been fed.
  if (drafter_kind == Drafter::mtp || drafter_kind == Drafter::both) follow_mtp(true);
  std::vector<int> context = prompt;
  std::vector<int> out;

  // Appends a token; answers whether generation goes on after it.
  const auto emit = [&](int token) {
    out.push_back(token);
    context.push_back(token);
    if (timing) timing->token_times.push_back(now_seconds());
    // The callback sees the token before the stop rules are applied, so it also receives an end
    // token.
    const bool wanted = !on_token || on_token(token);
    return wanted && !(stop_at_eos && is_eos(eos, token)) && static_cast<int>(out.size()) < max_new;
  };

  const double t0 = now_seconds();
  if (timing) timing->token_times.clear();
  const float* logits = prefill(prompt.data(), static_cast<int>(prompt.size()));
  const int first = sample_token(logits, vocab, params, 0);
  const double t1 = now_seconds();
  if (timing) timing->first_token_seconds = t1 - t0;
  bool go_on = emit(first);
  // Replaces the later time stamped inside emit, so that decode_seconds counts from t1 and is zero
  // for a lone token.
  if (timing) timing->token_times.assign(1, t1);

  std::vector<int> fed;  // the last token followed by the draft
  while (go_on) {
    const int generated = static_cast<int>(out.size());
    // A verify of t drafts can emit t + 1 tokens, so one place stays reserved. With max_new 6 and
    // one token out, at most 4 may be drafted.
    const int room = max_new - generated - 1;
    const int t = std::min(room, draft_tokens);
    const int last = out.back();

    int matched = 0;
    std::vector<int> draft;
    if (drafter_kind != Drafter::mtp) draft = lookup.propose(context, t, &matched);
    DraftBudget::Source source = DraftBudget::lookup_source(matched);
    if (adaptive && !draft.empty()) {
      const int keep = budget.length(source, static_cast<int>(draft.size()));
      // propose moved the cursor past the full draft, so the tokens cut by the budget have to be
      // handed back.
      lookup.shorten(static_cast<int>(draft.size()) - keep);
      draft.resize(static_cast<std::size_t>(keep));
    }
    // Reached when lookup found nothing, was not asked, or had its draft cut to zero by the
    // budget.
    if (draft.empty() && drafter_kind != Drafter::lookup && t >= 1) {
      const int wanted = adaptive ? budget.length(DraftBudget::mtp, t) : t;
      if (wanted >= 1) {
        draft = mtp_draft(last, wanted, nullptr);
        source = DraftBudget::mtp;
      }
    }

    if (draft.empty()) {
      logits = decode(last);
      go_on = emit(sample_token(logits, vocab, params, generated));
      continue;
    }

    const int drafted = static_cast<int>(draft.size());
    fed.assign(1, last);
    fed.insert(fed.end(), draft.begin(), draft.end());
    // Row i holds the logits after fed[0..i], so row 0 judges the first draft and the row after
    // the last draft yields one extra token.
    const float* rows = verify(fed.data(), static_cast<int>(fed.size()));
    ++verify_passes;
    drafted_tokens += drafted;
    int matched_drafts = 0;
    for (int i = 0;; ++i) {
      const int token =
          sample_token(rows + static_cast<std::size_t>(i) * vocab, vocab, params, static_cast<int>(out.size()));
      go_on = emit(token);
      // The end test comes before the comparison because draft has no element at index drafted. A
      // differing token has already been emitted, as the model's own choice.
      if (!go_on || i == drafted || token != draft[static_cast<std::size_t>(i)]) break;
      ++matched_drafts;
      ++accepted_tokens;
    }
    // Keeps the previously emitted token plus the matched drafts. If two of three drafts match,
    // three tokens are emitted and three fed ones kept; the newest token stays unfed and opens the
    // next round.
    accept(1 + matched_drafts);
    if (adaptive) budget.update(source, drafted, matched_drafts);
  }
  finish_timing(timing, t1);
  return out;
}

}  // namespace nerrin
