// The code of the contract error a call throws, for tests on either side of a
// contract (the runners and the service's workers).
#pragma once

#include <gtest/gtest.h>

#include "app/Execution/contract_conventions.h"

namespace tolvane::testing {

// The code of the ContractError `call` throws, whose domain must be `Error`'s;
// -1 when it throws none.
template <class Error, class Call>
int contractErrorCode(Call call) {
  try {
    call();
  } catch (const contracts::ContractError& error) {
    EXPECT_EQ(error.domain(), errorDomain(Error{}));
    return error.code();
  }
  return -1;
}

}  // namespace tolvane::testing
