#pragma once

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::exec {

// Thrown by the throwing waits and cancellation checks when the task was
// cancelled. Catch it to tell a cancelled task from a failed one.
class CancellationError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kCancellation;
  static constexpr int kCode = 1;
  CancellationError() : DomainError(kDomain, kCode, "The operation was cancelled.") {}
};

}  // namespace tolvane::exec
