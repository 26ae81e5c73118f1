#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nerrin {

// The BPE merges: (left id, right id) -> {rank, merged id}, in a flat
// open-addressing table, because looking pairs up is most of the work of
// encoding a word.
class MergeTable {
 public:
  struct Merge {
    std::int32_t rank = 0;
    std::int32_t id = 0;
  };

  // Sizes the table for about count entries.
  void reserve(std::size_t count);
  // Adds or replaces the merge of the pair.
  void set(std::int32_t left, std::int32_t right, Merge merge);
  // The merge of the pair, or null.
  const Merge* find(std::int32_t left, std::int32_t right) const;

 private:
  struct Slot {
    std::uint64_t key = kEmpty;
    Merge merge;
  };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  std::size_t slot_of(std::uint64_t key) const;
  void grow();

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace nerrin
