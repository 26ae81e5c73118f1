/*
 * Packs rows greedily in order: a pass closes just before the row that would push rows times
 * longest row past the budget.
 */
#include "app/Execution/forward_pass_planner.h"

#include <algorithm>

namespace tolvane {

std::vector<IndexRange> planForwardPasses(const std::vector<std::int64_t>& tokenCounts, std::int64_t budget,
                                          std::int64_t floor) {
  std::vector<IndexRange> passes;
  std::size_t start = 0;
  std::int64_t longest = floor;
  for (std::size_t i = 0; i < tokenCounts.size(); ++i) {
    const std::int64_t t = tokenCounts[i];
    longest = std::max(longest, t);
    // Row 0 is taken whatever its cost; after a split, row i likewise opens the new pass
    // unchecked.
    if (i == start) continue;
    const auto rows = static_cast<std::int64_t>(i - start + 1);
    if (rows * longest <= budget) continue;
    passes.push_back({start, i});
    start = i;
    longest = std::max(floor, t);
  }
  if (start < tokenCounts.size()) passes.push_back({start, tokenCounts.size()});
  return passes;
}

}  // namespace tolvane
