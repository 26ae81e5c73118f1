#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model_api/model.h"

namespace nerrin {

// Guesses the next tokens by finding the latest tokens again in a reference
// sequence (followed with a cursor while the output keeps quoting it) or
// earlier in the text so far, and copying what came after.
class PromptLookupDrafter {
 public:
  explicit PromptLookupDrafter(std::vector<int> reference_tokens);

  // Up to k tokens; *matched (when given) gets the length of the suffix found,
  // 0 when nothing was found.
  std::vector<int> propose(const std::vector<int>& context, int k, int* matched);
  // Takes back the last n proposed tokens when they came from the reference.
  void shorten(int n);

 private:
  bool propose_from_reference(const int* pattern, int n, int k, std::vector<int>& out);

  std::vector<int> reference_tokens_;
  std::uint64_t cursor_ = 0;
  bool from_reference_ = false;
};

// Learns per draft source how often drafts are accepted and sizes the next
// draft so that verifying it is expected to pay for itself.
class DraftBudget {
 public:
  enum Source : int { lookup_short = 0, lookup_two = 1, lookup_long = 2, mtp = 3 };

  explicit DraftBudget(double verify_cost);

  static Source lookup_source(int matched);
  // How many of at most max drafted tokens to verify (0: decode plainly).
  int length(Source source, int max);
  void update(Source source, int drafted, int accepted);
  double estimate(Source source) const { return estimates_[source]; }

 private:
  double verify_cost_;
  std::array<double, 4> estimates_ = {0.30, 0.45, 0.60, 0.60};
  int misses_ = 0;
};

Drafter parse_drafter(const std::string& text);
DraftPolicy parse_draft_policy(const std::string& text);

}  // namespace nerrin
