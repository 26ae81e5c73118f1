// Splits rows (inputs or scoring rows, by token count) into consecutive
// forward passes whose padded cost, rows x longest row, stays within a budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane {

struct IndexRange {
  std::size_t begin = 0;
  std::size_t end = 0;  // excluded
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// A pass always takes its first row; no row counts as shorter than `floor`.
std::vector<IndexRange> planForwardPasses(const std::vector<std::int64_t>& tokenCounts, std::int64_t budget,
                                          std::int64_t floor);

}  // namespace tolvane
