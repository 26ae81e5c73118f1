/*
 * Stores merges under a packed 64-bit pair key, with linear probing in a power-of-two table. set()
 * keeps the table at most half full, which guarantees the empty slot that ends a probe.
 */
#include "engine/text/merge_table.h"

namespace nerrin {
namespace {

// Ids are non-negative, so no pair key equals the empty marker.
std::uint64_t pair_key(std::int32_t left, std::int32_t right) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
}

}  // namespace

// Needs a non-empty table; returns the key's slot or the empty one where it belongs.
std::size_t MergeTable::slot_of(std::uint64_t key) const {
  // Fibonacci hashing spreads the packed ids over the power-of-two table.
  const std::uint64_t mixed = key * 0x9E3779B97F4A7C15ull;
  std::size_t slot = static_cast<std::size_t>(mixed >> 32) & (slots_.size() - 1);
  while (slots_[slot].key != kEmpty && slots_[slot].key != key) slot = (slot + 1) & (slots_.size() - 1);
  return slot;
}

void MergeTable::reserve(std::size_t count) {
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  if (capacity <= slots_.size()) return;
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(capacity, Slot{});
  for (const Slot& s : old) {
    if (s.key != kEmpty) slots_[slot_of(s.key)] = s;
  }
}

// Passing the slot count as the entry count doubles the table: 16 slots become 32.
void MergeTable::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void MergeTable::set(std::int32_t left, std::int32_t right, Merge merge) {
  // Grows before taking the slot reference, which a rehash would invalidate.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t key = pair_key(left, right);
  Slot& slot = slots_[slot_of(key)];
  if (slot.key == kEmpty) ++size_;
  slot.key = key;
  slot.merge = merge;
}

// The pointer refers into the table and dangles once it grows.
const MergeTable::Merge* MergeTable::find(std::int32_t left, std::int32_t right) const {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[slot_of(pair_key(left, right))];
  return slot.key == kEmpty ? nullptr : &slot.merge;
}

}  // namespace nerrin
