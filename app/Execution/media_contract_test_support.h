// Test helpers for the media job contracts: the case a call raises, and JSON
// text padded with white space to an exact byte length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/Execution/contract_conventions.h"

namespace tolvane::testing {

template <class Case, class Call>
std::optional<Case> raisedCase(Call&& call) {
  try {
    call();
  } catch (const contracts::KindContractError<Case>& error) {
    return error.kind();
  }
  return std::nullopt;
}

// `objectText` ("{...}") with spaces inserted after its opening brace so the
// whole text is exactly `size` bytes.
inline std::string paddedTo(const std::string& objectText, std::size_t size) {
  if (objectText.size() > size) return objectText;
  return "{" + std::string(size - objectText.size(), ' ') + objectText.substr(1);
}

// Case i of `Case` has code i and the i-th message, exactly.
template <class Case>
void expectErrorMessages(const std::vector<std::string_view>& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    contracts::KindContractError<Case> error(static_cast<Case>(i));
    EXPECT_EQ(error.code(), static_cast<int>(i));
    EXPECT_EQ(error.errorDescription(), messages[i]);
  }
}

}  // namespace tolvane::testing
