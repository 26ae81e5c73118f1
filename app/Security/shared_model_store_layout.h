// The one definition of the shared model store's layout, written by the app's
// stager and read by the compute service's verified store:
//   <root>/snapshots/<framework label>/<tree digest>/   one verified snapshot
//   <root>/snapshots/<label>/.<digest>.staging-<UUID>/  a snapshot being built
// A directory name is a claim about its exact contents; every reader verifies
// a snapshot against its signed descriptor before use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

namespace SharedModelStoreLayout {

inline constexpr std::string_view kRootName = "VerifiedModels";
inline constexpr std::string_view kSnapshotsName = "snapshots";
inline constexpr std::string_view kStagingInfix = ".staging-";

// ^[A-Za-z0-9_.-]{1,160}$ and neither "." nor "..": labels the app creates.
bool isDestinationLabel(std::string_view label);
// ^[A-Za-z][A-Za-z0-9_-]{0,63}$: labels looked up (no ".").
bool isLookupLabel(std::string_view label);
// ^[0-9a-f]{64}$
bool isTreeDigest(std::string_view digest);
// ^[A-Za-z0-9._-]+$ and neither "." nor "..".
bool isFlatFileName(std::string_view name);

std::filesystem::path frameworkDirectory(const std::filesystem::path& root, std::string_view label);
std::filesystem::path snapshotDirectory(const std::filesystem::path& root, std::string_view label,
                                        std::string_view digest);
// "." + the destination's last component + ".staging-" + a new upper-case UUID.
std::string newStagingName(std::string_view destinationName);
// Whether a directory entry is a staging directory (of any stage, live or left behind).
bool isStagingName(std::string_view name);

// Every staging directory under <root>/snapshots/<label>/, for reaping.
std::vector<std::filesystem::path> stagingDirectories(const std::filesystem::path& root);

}  // namespace SharedModelStoreLayout

// Read-only look-ups of snapshots in the shared store.
namespace ModelSnapshotCache {

// The snapshot directory when every level exists as a real directory; nothing
// when a level is missing. Throws a filesystem_error (permission denied) for a
// name outside the look-up rules, an absent root, or a file or link where a
// directory belongs, and other read errors as they come.
std::optional<std::filesystem::path> directory(const std::optional<std::filesystem::path>& modelRoot,
                                               std::string_view framework, std::string_view treeSHA256);

// Whether the snapshot directory holds exactly these flat files with these
// sizes (1 to 128 of them); contents are not read. Never throws.
bool isComplete(const std::optional<std::filesystem::path>& modelRoot, std::string_view framework,
                std::string_view treeSHA256, const std::vector<std::pair<std::string, std::int64_t>>& files);

}  // namespace ModelSnapshotCache

}  // namespace tolvane
