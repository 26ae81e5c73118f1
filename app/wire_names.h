// The wire texts of an enumeration, in one table read both ways; unknown
// text has no value (the match is exact and case-sensitive).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tolvane {

template <class E, std::size_t N>
class WireNames {
 public:
  constexpr explicit WireNames(std::array<std::pair<E, std::string_view>, N> entries) : entries_(entries) {}

  constexpr std::string_view toWire(E value) const noexcept {
    for (const auto& [e, text] : entries_)
      if (e == value) return text;
    return {};
  }

  constexpr std::optional<E> fromWire(std::string_view text) const noexcept {
    for (const auto& [e, wire] : entries_)
      if (wire == text) return e;
    return std::nullopt;
  }

 private:
  std::array<std::pair<E, std::string_view>, N> entries_;
};

}  // namespace tolvane
