// Field-by-field equality of the runner IPC records, with texts compared by
// Unicode canonical equivalence (NFC) so differently composed forms of the
// same text count as equal.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tolvane::runner_ipc {

bool canonicallyEqual(std::string_view a, std::string_view b);

template <class T>
bool fieldEqual(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, std::string>) {
    return canonicallyEqual(a, b);
  } else {
    return a == b;
  }
}

// Compares two records through their `fields()` tuples of references.
template <class Record>
bool recordsEqual(const Record& a, const Record& b) {
  auto fa = a.fields();
  auto fb = b.fields();
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fieldEqual(std::get<I>(fa), std::get<I>(fb)) && ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(fa)>>{});
}

}  // namespace tolvane::runner_ipc
