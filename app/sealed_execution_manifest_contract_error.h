#pragma once

#include <stdexcept>
#include <string_view>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// Errors of the sealed execution manifest's own rules; across IPC only the
// case number travels.
class SealedExecutionManifestContractError : public DomainError {
 public:
  enum class Kind { invalidManifest = 0, invalidArtifact = 1, invalidOutput = 2 };
  static constexpr const auto& kDomain = error_domain::kSealedExecutionManifestContract;
  explicit SealedExecutionManifestContractError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Whole-text match of ^[A-Za-z0-9._:-]{1,160}$, the identifiers of the sealed formats.
bool isSealedIdentifier(std::string_view text);

}  // namespace tolvane
