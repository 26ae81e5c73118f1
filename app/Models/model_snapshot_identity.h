// Which folder of the shared store holds the snapshot of one repository
// revision: the one place the models page, the model manager, the prefetcher,
// the download admission and every downloader learn a cached model's folder.
// A snapshot is stored under the tree digest its signed descriptor names; each
// stage that puts a verified snapshot in place records that digest for its
// framework, repository and revision beside it, as the text of a link
//   <root>/snapshots/<label>/.<org>--<name>--<revision>.tree -> <digest>
// so a model a job or the page downloaded is found, measured and freed by
// what it is, whatever the build's pin says. Without a record the build's pin
// names the folder. A record is a pointer only: every reader still verifies
// the folder it names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/Security/model_snapshot_descriptor.h"

namespace tolvane::ModelSnapshotIdentity {

// Records the digest of a snapshot just verified at `destination`
// (<root>/snapshots/<label>/<digest>). Never throws: a record that cannot be
// written leaves the pin's folder as the only one found.
void record(const std::filesystem::path& destination, const ModelSnapshotDescriptor& descriptor) noexcept;

// The recorded digest, when a record of this revision exists, reads and names
// a valid digest.
std::optional<std::string> recordedTree(const std::optional<std::filesystem::path>& modelRoot, std::string_view framework,
                                        std::string_view repo, std::string_view revision);

// The tree digest whose folder holds the revision's snapshot: the recorded
// one, else `pinnedTree`.
std::optional<std::string> tree(const std::optional<std::filesystem::path>& modelRoot, std::string_view framework,
                                std::string_view repo, std::string_view revision,
                                std::optional<std::string> pinnedTree);

// Removes the record; throws on a removal failure.
void forget(const std::optional<std::filesystem::path>& modelRoot, std::string_view framework, std::string_view repo,
            std::string_view revision);

}  // namespace tolvane::ModelSnapshotIdentity
