// Speech models for the on-device speech package come only from signed
// per-file snapshots the app stages in the shared store; the package, which
// looks for its models in folders of its own naming, is pointed at them by
// symbolic links (aliases). Never copies model files, never replaces anything
// it did not create.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/Models/model_snapshot_stager.h"
#include "app/Models/model_supply_policy.h"

namespace tolvane::CoreMLSpeechSnapshotSupport {

struct StagedSnapshot {
  ModelSnapshotDescriptor descriptor;
  std::filesystem::path root;       // the verified snapshot folder in the shared store
  std::filesystem::path aliasRoot;  // the alias root of its tree digest
};

struct Environment {
  ModelSupplyPolicy::ManifestReader manifest;
  std::filesystem::path applicationSupport;  // empty: the user's data folder
  std::function<void()> setPackageOffline;   // the package's process-wide offline switch
  ModelSnapshotStager::TransferLimits limits;
};

asio::awaitable<StagedSnapshot> stage(exec::TaskContext context, std::string modelID, std::string workloadID,
                                      std::string repo, Environment environment);
std::filesystem::path aliasRoot(const std::string& treeSHA256, const std::filesystem::path& applicationSupport = {});
std::filesystem::path aliasPath(const std::filesystem::path& root, const std::string& relative);
void establishAlias(const std::filesystem::path& alias, const std::filesystem::path& target);
// Places the Kokoro alias under the alias root and in the package's own
// synthesis cache ("Models/kokoro"); returns the alias root.
std::filesystem::path kokoroCacheDirectory(const StagedSnapshot& staged, const std::filesystem::path& packageCache);
bool containsEnglishKokoroVoice(const std::string& voiceID, const StagedSnapshot& staged);

}  // namespace tolvane::CoreMLSpeechSnapshotSupport
