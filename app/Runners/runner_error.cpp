#include "app/Runners/runner_error.h"

namespace tolvane {

RunnerError::RunnerError(Kind kind, std::string detail)
    : DomainError(kDomain, static_cast<int>(kind), describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string RunnerError::describe(Kind kind, const std::string& detail) {
  switch (kind) {
    case Kind::unsupportedCodec: return "Unsupported codec: " + detail;
    case Kind::modelLoadFailed: return "Model load failed: " + detail;
    case Kind::executionFailed: return "Execution failed: " + detail;
    case Kind::notPrepared: return "Runner not prepared";
    case Kind::cancelled: return "Task cancelled";
  }
  return detail;
}

}  // namespace tolvane
