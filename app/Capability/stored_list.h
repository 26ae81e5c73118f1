// A list of records kept through a persistence (the link's sealed files):
// every change is saved before the list in memory changes, so memory never
// runs ahead of what is stored, and a failed save throws and leaves the list
// as it was. Each owner gives the stored form and the rules of its records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tolvane {

struct StoredListPersistence {
  using Bytes = std::vector<std::uint8_t>;
  // load answers nothing when no list is stored; save replaces it; purge
  // removes it.
  std::function<std::optional<Bytes>()> load;
  std::function<void(const Bytes&)> save;
  std::function<void()> purge;
};

template <class Entry>
class StoredList {
 public:
  using Bytes = StoredListPersistence::Bytes;
  using Encode = Bytes (*)(const std::vector<Entry>&);

  StoredList(StoredListPersistence persistence, Encode encode)
      : persistence_(std::move(persistence)), encode_(encode) {}

  // The stored bytes, or nothing when no list is stored.
  std::optional<Bytes> loadStored() const { return persistence_.load(); }
  // Holds `entries` as what is stored already (read back by the owner).
  void hold(std::vector<Entry> entries) { entries_ = std::move(entries); }

  void commit(std::vector<Entry> next) {
    persistence_.save(encode_(next));
    entries_ = std::move(next);
  }
  // Removes the entries `drop` picks, saving only when there were any.
  template <class Predicate>
  void removeIf(Predicate drop) {
    std::vector<Entry> next = entries_;
    std::erase_if(next, drop);
    if (next.size() != entries_.size()) commit(std::move(next));
  }
  void purge() {
    entries_.clear();
    persistence_.purge();
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  StoredListPersistence persistence_;
  Encode encode_;
  std::vector<Entry> entries_;
};

}  // namespace tolvane
