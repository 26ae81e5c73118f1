#pragma once

#include <string>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// The runners' common error; what() is the owner-facing description.
class RunnerError : public DomainError {
 public:
  enum class Kind { unsupportedCodec, modelLoadFailed, executionFailed, notPrepared, cancelled };
  static constexpr const auto& kDomain = error_domain::kRunner;

  static RunnerError unsupportedCodec(const std::string& detail) { return {Kind::unsupportedCodec, detail}; }
  static RunnerError modelLoadFailed(const std::string& detail) { return {Kind::modelLoadFailed, detail}; }
  static RunnerError executionFailed(const std::string& detail) { return {Kind::executionFailed, detail}; }
  static RunnerError notPrepared() { return {Kind::notPrepared, ""}; }
  static RunnerError cancelled() { return {Kind::cancelled, ""}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  RunnerError(Kind kind, std::string detail);
  static std::string describe(Kind kind, const std::string& detail);

  Kind kind_;
  std::string detail_;
};

}  // namespace tolvane
