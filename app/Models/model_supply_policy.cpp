/*
 * Turns one model entry of a manifest payload into an Artifact, or throws a PolicyError. It picks
 * the entry by id and workload, reads the kind of supply, then finds the URL, digest and size and
 * puts the URL through the network policy. Bad fields and errors from the called checks end as
 * "malformed", so callers handle one error type for them. `require` puts the reading of the
 * manifest in front of the same steps.
 */
#include "app/Models/model_supply_policy.h"

#include <boost/url/parse.hpp>

#include "app/Models/model_artifact_network_policy.h"
#include "app/Networking/trusted_input_file_type.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/verified_model_store.h"

namespace tolvane::ModelSupplyPolicy {

namespace {

// 64 GiB: 64 × 2^30 bytes. The bound itself is allowed.
constexpr std::int64_t kMaximumArtifactBytes = 68'719'476'736LL;

// A value that is not an object counts as lacking the key, so callers need one null check.
const json::Json* supplyMember(const json::Json& object, const char* key) {
  return object.is_object() ? json::optional(object, key) : nullptr;
}

std::optional<std::string> supplyString(const json::Json& object, const char* key) {
  const json::Json* v = supplyMember(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The length must match exactly. Revisions are held to lower case; digests may use upper case, as
// they are lowered on return.
bool isHex(const std::string& text, std::size_t count, bool upperToo) {
  if (text.size() != count) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upperToo && c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A supply that is absent, empty or without a kind string counts as Managed, but an unknown kind
// is refused rather than treated as Managed.
Kind kindOf(const json::Json& entry, const json::Json& payload, const std::string& id, const std::string& workloadID) {
  const json::Json* supply = supplyMember(entry, "supply");
  if (supply == nullptr || !supply->is_object() || supply->empty()) return Managed{};
  const auto kind = supplyString(*supply, "kind");
  if (!kind) return Managed{};
  if (*kind == "artifact") return Managed{};
  if (*kind == "snapshot") {
    try {
      return VerifiedModelStore::snapshotDescriptor(payload, id, workloadID);
    } catch (const std::exception&) {
      throw PolicyError::malformed(id);
    }
  }
  if (*kind == "framework") {
    Framework f{supplyString(*supply, "framework").value_or(""), supplyString(*supply, "repo").value_or(""),
                supplyString(*supply, "revision").value_or(""), supplyString(*supply, "pinned_file").value_or("")};
    // Missing or non-string fields became "" above and are caught here.
    if (f.name.empty() || f.repo.empty() || f.pinnedFile.empty() || !isHex(f.revision, 40, false)) {
      throw PolicyError::malformed(id);
    }
    return f;
  }
  throw PolicyError::malformed(id);
}

}  // namespace

Artifact fromVerifiedPayload(const json::Json& payload, const std::string& id, const std::string& workloadID) {
  const json::Json* models = supplyMember(payload, "models");
  if (models == nullptr || !models->is_array()) throw PolicyError::malformed(id);
  const json::Json* entry = nullptr;
  bool named = false;
  for (const auto& candidate : *models) {
    // An entry without a string id gives nullopt, which differs from any id, so it is skipped.
    if (!candidate.is_object() || supplyString(candidate, "id") != id) continue;
    named = true;
    // The first entry of the id that authorises the workload, not merely the first of the id.
    if (VerifiedModelStore::isAuthorized(candidate, workloadID)) {
      entry = &candidate;
      break;
    }
  }
  // "Missing" means that no entry has the id; an id present without this workload is "malformed".
  if (!named) throw PolicyError::missing(id);
  if (entry == nullptr) throw PolicyError::malformed(id);

  Kind kind = kindOf(*entry, payload, id, workloadID);
  // Without an `artifact` object, the URL, digest and size are read from `supply`.
  const json::Json* artifact = supplyMember(*entry, "artifact");
  if (artifact == nullptr || !artifact->is_object()) artifact = supplyMember(*entry, "supply");
  if (artifact == nullptr || !artifact->is_object()) throw PolicyError::malformed(id);

  std::string urlText;
  if (auto url = supplyString(*artifact, "url")) {
    urlText = *url;
  } else if (const auto* f = std::get_if<Framework>(&kind)) {
    urlText = "https://" + ModelArtifactHosts::current().hubMainDomain + "/" + f->repo + "/resolve/" + f->revision + "/" +
              f->pinnedFile;
  } else {
    throw PolicyError::malformed(id);
  }
  auto parsed = boost::urls::parse_absolute_uri(urlText);
  if (!parsed) throw PolicyError::malformed(id);
  boost::urls::url url(*parsed);

  const auto sha = supplyString(*artifact, "sha256");
  const json::Json* size = supplyMember(*artifact, "size_bytes");
  if (!sha || !isHex(*sha, 64, true) || size == nullptr || !size->is_number()) throw PolicyError::malformed(id);
  const double sizeValue = size->get<double>();
  // Written as a negated range so that NaN fails too. Checked before the cast, which drops a
  // fraction: 10.7 becomes 10, and 0.5 is refused.
  if (!(sizeValue >= 1 && sizeValue <= static_cast<double>(kMaximumArtifactBytes))) throw PolicyError::malformed(id);
  try {
    ModelArtifactNetworkPolicy::validate(url);
  } catch (const ModelArtifactNetworkPolicy::PolicyError&) {
    throw PolicyError::malformed(id);
  }
  return {id, workloadID, std::move(url), asciiLower(*sha), static_cast<std::int64_t>(sizeValue), std::move(kind)};
}

asio::awaitable<Artifact> require(exec::TaskContext context, std::string id, std::string workloadID,
                                  ManifestReader manifest) {
  std::optional<json::Json> payload;
  if (manifest) payload = co_await manifest(std::move(context));
  // An empty reader and a reader that returns nothing end alike.
  if (!payload) throw PolicyError::unsignedManifest();
  co_return fromVerifiedPayload(*payload, id, workloadID);
}

}  // namespace tolvane::ModelSupplyPolicy
