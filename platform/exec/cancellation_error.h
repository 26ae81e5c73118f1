#pragma once

#include <stdexcept>

namespace tolvane::exec {

// Thrown by the throwing waits and cancellation checks when the task was
// cancelled. Catch it to tell a cancelled task from a failed one.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

}  // namespace tolvane::exec
