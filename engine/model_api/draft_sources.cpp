/*
 * Proposes draft tokens by copying what followed an earlier appearance of the newest tokens, and
 * decides how many drafted tokens are worth verifying. The reference cursor survives between
 * propose calls, so a caller that drops the tail of a proposal must report it through shorten
 * before proposing again. The budget closes a loop of its own: length reads the acceptance
 * estimates that update moves after a verification. Two small parsers turn setting strings into
 * enumerators.
 */
#include "engine/model_api/draft_sources.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/core/error.h"

namespace nerrin {

PromptLookupDrafter::PromptLookupDrafter(std::vector<int> reference_tokens)
    : reference_tokens_(std::move(reference_tokens)) {}

namespace {

// First start s >= from where pattern[0..n) occurs in hay; -1 when none.
std::int64_t find_from(const std::vector<int>& hay, const int* pattern, int n, std::int64_t from) {
  // Clamped because a start beyond the end would form an invalid iterator.
  const auto begin = hay.begin() + std::min<std::int64_t>(from, static_cast<std::int64_t>(hay.size()));
  const auto it = std::search(begin, hay.end(), pattern, pattern + n);
  return it == hay.end() ? -1 : it - hay.begin();
}

}  // namespace

bool PromptLookupDrafter::propose_from_reference(const int* pattern, int n, int k, std::vector<int>& out) {
  const auto size = static_cast<std::int64_t>(reference_tokens_.size());
  // The cursor stands just past the last copied token, so a faithful quote has its newest n tokens
  // right before it. With the cursor at 6 and n = 2 the search starts at 4.
  const std::int64_t expected = std::max<std::int64_t>(static_cast<std::int64_t>(cursor_) - n, 0);
  std::int64_t s = find_from(reference_tokens_, pattern, n, expected);
  // A match that ends the reference has nothing after it to copy, so it counts as a miss and the
  // search restarts at the front.
  if (s < 0 || s + n >= size) s = find_from(reference_tokens_, pattern, n, 0);
  if (s < 0 || s + n >= size) return false;
  const std::int64_t e = s + n;
  const std::int64_t stop = std::min<std::int64_t>(e + k, size);
  out.assign(reference_tokens_.begin() + e, reference_tokens_.begin() + stop);
  cursor_ = static_cast<std::uint64_t>(stop);
  from_reference_ = true;
  return true;
}

std::vector<int> PromptLookupDrafter::propose(const std::vector<int>& context, int k, int* matched) {
  if (matched) *matched = 0;
  from_reference_ = false;
  std::vector<int> out;
  if (k <= 0 || context.empty()) return out;
  const int length = static_cast<int>(context.size());
  // Longer suffixes go first, and at each length the reference is tried before the text.
  for (int n = std::min(3, length); n >= 1; --n) {
    const int* pattern = context.data() + (length - n);
    if (propose_from_reference(pattern, n, k, out)) {
      if (matched) *matched = n;
      return out;
    }
    // The most recent earlier occurrence in the text itself; the suffix is
    // not its own candidate.
    for (int s = length - n - 1; s >= 0; --s) {
      if (!std::equal(pattern, pattern + n, context.data() + s)) continue;
      const int stop = std::min(s + n + k, length);
      out.assign(context.begin() + s + n, context.begin() + stop);
      if (matched) *matched = n;
      return out;
    }
  }
  return out;
}

// Does nothing when the last proposal came from the text, since that left the cursor alone.
void PromptLookupDrafter::shorten(int n) {
  if (n <= 0 || !from_reference_) return;
  cursor_ = cursor_ > static_cast<std::uint64_t>(n) ? cursor_ - static_cast<std::uint64_t>(n) : 0;
}

DraftBudget::DraftBudget(double verify_cost) : verify_cost_(verify_cost) {}

DraftBudget::Source DraftBudget::lookup_source(int matched) {
  if (matched > 2) return lookup_long;
  return matched == 2 ? lookup_two : lookup_short;
}

// With acceptance chance a, k drafts yield 1 + a + ... + a^k expected tokens at a cost of 1 +
// verify_cost * k. For a = 0.6 and cost 0.25 the ratios are 1.28, 1.307 and 1.243, so two drafts
// win.
int DraftBudget::length(Source source, int max) {
  const double a = std::clamp(estimates_[source], 0.01, 0.99);
  if (max <= 0) return 0;
  int best = 0;
  double best_value = 1.0;  // verifying nothing
  double gained = 1.0;
  double power = 1.0;
  for (int k = 1; k <= max; ++k) {
    power *= a;
    gained += power;
    const double value = gained / (1.0 + verify_cost_ * k);
    if (value > best_value) {
      best_value = value;
      best = k;
    }
  }
  if (best > 0) {
    misses_ = 0;
    return best;
  }
  // Now and then probe with one token so a source that went cold can recover.
  if (misses_ == 7) {
    misses_ = 0;
    return 1;
  }
  ++misses_;
  return 0;
}

// Each accepted token closes a fifth of the gap to 1, and a rejection costs one fifth however many
// tokens it dropped. From 0.6, one accepted of three gives 0.68 and then 0.544.
void DraftBudget::update(Source source, int drafted, int accepted) {
  double& est = estimates_[source];
  for (int i = 0; i < accepted; ++i) est += 0.2 * (1.0 - est);
  if (accepted < drafted) est *= 0.8;
}

Drafter parse_drafter(const std::string& text) {
  if (text == "lookup") return Drafter::lookup;
  if (text == "mtp") return Drafter::mtp;
  if (text == "both") return Drafter::both;
  fail("nerrin: the drafter must be lookup, mtp or both, not '" + text + "'");
}

DraftPolicy parse_draft_policy(const std::string& text) {
  if (text == "fixed") return DraftPolicy::fixed;
  if (text == "adaptive") return DraftPolicy::adaptive;
  fail("nerrin: the draft policy must be fixed or adaptive, not '" + text + "'");
}

}  // namespace nerrin
