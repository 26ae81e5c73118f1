// Test helpers for the media job contracts: the case a call raises, and JSON
// text padded with white space to an exact byte length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/Execution/contract_conventions.h"

namespace tolvane::testing {

template <class Case, class Call>
std::optional<Case> raisedCase(Call&& call) {
  try {
    call();
  } catch (const contracts::KindContractError<Case>& error) {
    return error.errorCase();
  }
  return std::nullopt;
}

// `objectText` ("{...}") with spaces inserted after its opening brace so the
// whole text is exactly `size` bytes.
inline std::string paddedTo(const std::string& objectText, std::size_t size) {
  if (objectText.size() > size) return objectText;
  return "{" + std::string(size - objectText.size(), ' ') + objectText.substr(1);
}

}  // namespace tolvane::testing
