// Helpers shared by the contract tests: run a check and report the raised
// case number, or nullopt when it passed.
#pragma once

#include <optional>
#include <string>

#include "app/Execution/contract_conventions.h"

namespace tolvane::contracts::testing {

template <class F>
std::optional<int> raisedCode(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (const ContractError& e) {
    return e.code();
  }
}

// A JSON text of exactly `bytes` bytes holding one object: {"k":"xxx..."}.
inline std::string jsonObjectOfSize(std::size_t bytes) {
  const std::size_t overhead = std::string(R"({"k":""})").size();
  return R"({"k":")" + std::string(bytes - overhead, 'x') + R"("})";
}

}  // namespace tolvane::contracts::testing
