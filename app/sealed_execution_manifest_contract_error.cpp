/*
 * Builds the sealed manifest's typed errors and checks the identifiers used in the sealed formats.
 */
#include "app/sealed_execution_manifest_contract_error.h"

namespace tolvane {

// The enum value becomes the error's code, so renumbering Kind would change what a receiver reads.
SealedExecutionManifestContractError::SealedExecutionManifestContractError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind),
                  kind == Kind::invalidManifest   ? "invalidManifest"
                  : kind == Kind::invalidArtifact ? "invalidArtifact"
                                                  : "invalidOutput"),
      kind_(kind) {}

// Explicit ASCII ranges keep the result independent of the locale. A text of 160 characters
// passes; 161 or none fails.
bool isSealedIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tolvane
