// The one rule set for where model material may be fetched from: the maker's
// content-addressed artifacts and licences, the model hub's API and
// per-revision file paths, and the delivery hosts the hub redirects to. Every
// URL the app builds, and every redirect, passes validate() before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "app/Security/model_snapshot_descriptor.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

namespace ModelArtifactNetworkPolicy {

enum class Scope { modelArtifact };

class PolicyError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kModelArtifactNetworkPolicy;
  enum class Kind {
    invalidScheme,
    hostNotAllowed,
    portNotAllowed,
    invalidModelRepository,
    invalidModelRevision,
    missingHost,
    userInfoNotAllowed,
    invalidModelPath
  };
  static PolicyError invalidScheme(std::string scheme);
  static PolicyError hostNotAllowed(std::string host);
  static PolicyError portNotAllowed(std::int64_t port);
  static PolicyError invalidModelRepository(std::string repository);
  static PolicyError invalidModelRevision(std::string revision);
  static PolicyError missingHost();
  static PolicyError userInfoNotAllowed();
  static PolicyError invalidModelPath();

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  friend bool operator==(const PolicyError& a, const PolicyError& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  PolicyError(Kind kind, std::string payload, const std::string& description);
  Kind kind_;
  std::string payload_;
};

void validate(const boost::urls::url_view& url, Scope scope = Scope::modelArtifact);
void validate(std::string_view url, Scope scope = Scope::modelArtifact);
void validateModelRepository(const std::string& repository, const std::string& revision,
                             const std::vector<std::string>& patterns);
// "https://<maker API host>/v1/model-artifacts/<sha256>" for a lower-case digest.
std::optional<boost::urls::url> mirrorURL(std::string_view sha256);
// The maker's mirror first (for files without a fixed source URL), then the
// file's own source. Throws what ModelSnapshotDescriptor::sourceURL throws.
std::vector<boost::urls::url> downloadSources(const ModelSnapshotDescriptor::File& file,
                                              const ModelSnapshotDescriptor& descriptor);

bool isHuggingFaceHost(std::string_view host);
bool isAllowedHuggingFaceRedirectHost(std::string_view host);
bool isAllowedHuggingFacePath(std::string_view decodedPath, std::string_view host);

}  // namespace ModelArtifactNetworkPolicy

}  // namespace tolvane
