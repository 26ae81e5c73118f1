/*
 * Resolves a requested name through the catalogue to one entry, refuses it if the kind or the
 * download policy does not fit, and returns the entry's repository and revision. The overload
 * taking model_id and a payload hint runs that same resolution on each and compares the outcomes.
 * The environment supplies the policy and two disk roots; small helpers fill in whatever it leaves
 * out, and the listing of cached ids shares the root helpers.
 */
#include "app/Runners/model_resolution.h"

#include "app/Models/mlx_model_cache.h"
#include "app/Models/model_cache_access.h"
#include "app/Networking/trusted_input_file_type.h"
#include "app/Runners/runner_error.h"
#include "app/Security/verified_model_store.h"
#include "platform/unicode/unicode.h"

namespace tolvane::MLXModelResolution {

namespace fs = std::filesystem;

namespace {

std::string joinedIDs(MLXModelKind kind) {
  std::string list;
  for (const auto& id : MLXModelCatalog::ids(kind)) list += (list.empty() ? "" : ", ") + id;
  return list;
}

std::string kindName(MLXModelKind kind) { return std::string(wireName(kind)); }

// A store that throws a standard exception becomes no root, so its failure ends neither the job
// nor the listing.
std::optional<fs::path> storeRoot(const Environment& environment) {
  if (environment.modelRoot) return environment.modelRoot;
  try {
    return VerifiedModelStore::modelRoot(false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const ModelAutoDownloadPolicy& policyOf(const Environment& environment) {
  return environment.autoDownload != nullptr ? *environment.autoDownload : ModelAutoDownloadPolicy::shared();
}

fs::path hubRootOf(const Environment& environment) {
  return environment.hubRoot.empty() ? defaultHubCacheRoot() : environment.hubRoot;
}

}  // namespace

MLXModelConfiguration configuration(const std::optional<std::string>& requested, MLXModelKind kind,
                                    const std::string& defaultPrompt, const Environment& environment) {
  // The trimmed text keeps the caller's capitals for the error message, and the key is lower-cased
  // for matching: "  Qwen3-4B \n" gives "Qwen3-4B" and "qwen3-4b".
  const std::string trimmed = unicode::trimWhitespace(requested.value_or(""));
  const std::string key = asciiLower(trimmed);
  std::optional<std::string> id;
  if (key.empty()) {
    id = std::string(MLXModelCatalog::defaultModelID(kind));
    // Say which default is missing rather than quoting an empty request.
    if (!MLXModelCatalog::entry(*id)) {
      throw RunnerError::executionFailed("No model was requested and the default " + kindName(kind) + " model '" + *id +
                                         "' is not available — available: " + joinedIDs(kind));
    }
  } else if (auto alias = MLXModelCatalog::aliases().find(key); alias != MLXModelCatalog::aliases().end()) {
    // An alias is tried first, so it wins over an id or repository of the same spelling. Its
    // target still goes through the entry lookup and the checks below.
    id = alias->second;
  } else {
    // Ids are searched to the end before repositories, so an id match wins wherever it stands in
    // the list.
    const auto available = MLXModelCatalog::availableEntries();
    for (const auto& entry : available) {
      if (asciiLower(entry.id) == key) {
        id = entry.id;
        break;
      }
    }
    if (!id) {
      for (const auto& entry : available) {
        if (asciiLower(entry.repo) == key) {
          id = entry.id;
          break;
        }
      }
    }
  }
  const auto entry = id ? MLXModelCatalog::entry(*id) : std::nullopt;
  if (!entry) {
    throw RunnerError::executionFailed("Unknown " + kindName(kind) + " model '" + trimmed + "' — available: " + joinedIDs(kind));
  }
  // The kind is checked after resolution, so aliases, ids, repositories and the default all meet
  // it.
  if (entry->kind != kind) {
    throw RunnerError::executionFailed("Model '" + entry->id + "' is a " + kindName(entry->kind) +
                                       " model and cannot run as " + kindName(kind) + " — available: " + joinedIDs(kind));
  }
  // The disk is read only for a disabled model, and a complete copy lets that model run despite
  // the setting.
  if (policyOf(environment).isDisabled(entry->id) &&
      !MLXModelCache::status(*entry, hubRootOf(environment), storeRoot(environment)).isComplete) {
    throw RunnerError::executionFailed("Model '" + entry->id +
                                       "' is marked \"Don't auto-download\" in Settings ▸ Models and is not already "
                                       "downloaded on this Mac.");
  }
  return {entry->repo, entry->revision, defaultPrompt};
}

MLXModelConfiguration configuration(const std::optional<std::string>& requestedModelId,
                                    const std::optional<std::string>& payloadHint, MLXModelKind kind,
                                    const std::string& defaultPrompt, const Environment& environment) {
  const std::string modelID = unicode::trimWhitespace(requestedModelId.value_or(""));
  const std::string hint = unicode::trimWhitespace(payloadHint.value_or(""));
  // A blank model_id leaves the choice to the hint; if that is blank too, the kind's default is
  // used.
  if (modelID.empty()) return configuration(payloadHint, kind, defaultPrompt, environment);
  const MLXModelConfiguration chosen = configuration(modelID, kind, defaultPrompt, environment);
  if (hint.empty()) return chosen;
  std::optional<MLXModelConfiguration> hinted;
  // A hint that is refused for whatever reason (unknown, wrong kind, disabled and not downloaded)
  // is dropped, since model_id has already resolved. Errors of other types pass on.
  try {
    hinted = configuration(hint, kind, defaultPrompt, environment);
  } catch (const RunnerError&) {
    return chosen;
  }
  // Repositories are compared, not the texts sent, so an id and an alias of the same model agree.
  if (hinted->identifier != chosen.identifier) {
    throw RunnerError::executionFailed("Conflicting model selection: model_id resolved to '" + chosen.identifier +
                                       "' but payload.model ('" + hint + "') resolved to '" + hinted->identifier +
                                       "'. The job was quoted against model_id; refusing to substitute. Send one or "
                                       "the other.");
  }
  return chosen;
}

std::vector<std::string> cachedIds(const Environment& environment) {
  std::vector<std::string> ids;
  // Both roots are settled once, so every entry is checked against the same places.
  const auto root = storeRoot(environment);
  const fs::path hub = hubRootOf(environment);
  for (const auto& entry : MLXModelCatalog::availableEntries()) {
    if (MLXModelCache::status(entry, hub, root).isComplete) ids.push_back(entry.id);
  }
  return ids;
}

}  // namespace tolvane::MLXModelResolution
