// The app's reading of the signed manifest's model entries: which workloads
// may use a model, and how its files are obtained (a signed snapshot, one
// pinned file of a hub repository, or one artifact at a URL). Nothing is
// downloaded before this answers.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <boost/url/url.hpp>

#include "app/Security/model_snapshot_descriptor.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/asio.h"
#include "platform/exec/task_context.h"
#include "platform/json/strict_json.h"

namespace tolvane::ModelSupplyPolicy {

struct Framework {
  std::string name, repo, revision, pinnedFile;
  friend bool operator==(const Framework&, const Framework&) = default;
};
struct Managed {
  friend bool operator==(const Managed&, const Managed&) = default;
};
using Kind = std::variant<Framework, ModelSnapshotDescriptor, Managed>;

struct Artifact {
  std::string id;
  std::string workloadID;
  boost::urls::url url;
  std::string sha256;  // lower case
  std::int64_t sizeBytes = 0;
  Kind kind;
};

class PolicyError : public DomainError {
 public:
  enum class Case { missing, malformed, unsignedManifest };
  static constexpr const auto& kDomain = error_domain::kModelSupplyPolicy;
  static PolicyError missing(const std::string& id) {
    return {Case::missing, "Model " + id + " has no signed artifact policy"};
  }
  static PolicyError malformed(const std::string& id) {
    return {Case::malformed, "Model " + id + " has a malformed artifact policy"};
  }
  static PolicyError unsignedManifest() { return {Case::unsignedManifest, "Model supply policy signature is invalid"}; }
  Case which() const { return case_; }

 private:
  PolicyError(Case c, const std::string& description)
      : DomainError(kDomain, static_cast<int>(c), description), case_(c) {}
  Case case_;
};

// The supply of a model for a workload in a verified payload: the first entry
// with that id that authorises the workload. Throws PolicyError.
Artifact fromVerifiedPayload(const json::Json& payload, const std::string& id, const std::string& workloadID);

using ManifestReader = std::function<asio::awaitable<std::optional<json::Json>>(exec::TaskContext)>;
// The same over a freshly verified manifest (max age 120 s, time-out 10 s, forced refresh).
asio::awaitable<Artifact> require(exec::TaskContext context, std::string id, std::string workloadID,
                                  ManifestReader manifest);

}  // namespace tolvane::ModelSupplyPolicy
