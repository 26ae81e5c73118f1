/*
 * Reads a model folder into memory, places its files on a model hub and builds the manifest row
 * that describes them. The files map is the one source: digests, sizes and the tree digest are
 * worked out from it on each call and not cached. After a change to the map, serveOn and
 * manifestRow must both run again for hub and manifest to agree.
 */
#include "test-support/coordinator/hub_snapshot.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "app/Security/model_snapshot_descriptor.h"
#include "platform/crypto/sha256.h"

namespace tolvane::testing {

namespace {

// Lists the files in the map's path order; the row's file list and the tree digest both come from
// here, so they describe the same content.
std::vector<ModelSnapshotDescriptor::File> described(const std::map<std::string, std::string>& files) {
  std::vector<ModelSnapshotDescriptor::File> list;
  for (const auto& [path, content] : files) {
    list.push_back({path, crypto::sha256Hex(content), static_cast<std::int64_t>(content.size()), {}, {}, {}, {}});
  }
  return list;
}

}  // namespace

HubSnapshot HubSnapshot::fromFolder(const std::filesystem::path& directory, std::string id, std::string workloadID,
                                    std::string framework, std::string repo, std::string revision) {
  namespace fs = std::filesystem;
  HubSnapshot snapshot{std::move(id), std::move(workloadID), std::move(framework), std::move(repo),
                       std::move(revision), {}};
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    // This test follows links, so a link to a regular file is kept, while directories and dangling
    // links are skipped.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + entry.path().string());
    // Lexically: a hub client's snapshot folder holds links into its blob
    // store, and fs::relative would follow them.
    snapshot.files[entry.path().lexically_relative(directory).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return snapshot;
}

// Repo "org/name", revision "abc" and file "config.json" give "/org/name/resolve/abc/config.json";
// nothing is escaped.
std::string HubSnapshot::hubPath(const std::string& file) const { return "/" + repo + "/resolve/" + revision + "/" + file; }

std::string HubSnapshot::treeSHA256() const { return ModelSnapshotDescriptor::canonicalTreeSHA256(described(files)); }

std::int64_t HubSnapshot::totalBytes() const {
  std::int64_t total = 0;
  for (const auto& [path, content] : files) total += static_cast<std::int64_t>(content.size());
  return total;
}

json::Json HubSnapshot::manifestRow() const {
  // Starts as an array so that a snapshot without files gives an empty list, not null.
  json::Json list = json::Json::array();
  for (const auto& f : described(files)) {
    list.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size_bytes", f.sizeBytes}});
  }
  return {{"id", id},
          {"workload_id", workloadID},
          {"supply",
           {{"kind", "snapshot"},
            {"framework", framework},
            {"repo", repo},
            {"revision", revision},
            {"tree_sha256", treeSHA256()},
            {"files", list}}}};
}

// The hub gets its own copy of each content, so the snapshot need not outlive it.
void HubSnapshot::serveOn(ModelHubRoutes& hub) const {
  for (const auto& [path, content] : files) hub.serve(hubPath(path), content);
}

}  // namespace tolvane::testing
