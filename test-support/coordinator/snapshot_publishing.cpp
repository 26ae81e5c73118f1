/*
 * Walks a folder, hands each regular file's bytes to the hub under its revision path, and builds
 * the JSON description from the same bytes, so that the listed digests and sizes match what is
 * served. The file list is sorted before both the tree digest and the JSON listing are made from
 * it.
 */
#include "test-support/coordinator/snapshot_publishing.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/Security/model_snapshot_descriptor.h"
#include "platform/crypto/sha256.h"

namespace tolvane::testing {

json::Json publishSnapshotFolder(const std::filesystem::path& directory, ModelHubRoutes& hub,
                                 const std::string& framework, const std::string& repo, const std::string& revision) {
  namespace fs = std::filesystem;
  std::vector<ModelSnapshotDescriptor::File> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Relative with forward slashes, as the path becomes part of a URL: "sub/w.bin" in repo
    // "org/model" at "r1" is served at "/org/model/resolve/r1/sub/w.bin".
    const std::string path = fs::relative(entry.path(), directory).generic_string();
    // The digest and size must be taken before bytes is moved into the hub on the next line.
    files.push_back({path, crypto::sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), {}, {}, {}, {}});
    hub.serve("/" + repo + "/resolve/" + revision + "/" + path, std::move(bytes));
  }
  // Directory iteration order is unspecified, so sorting makes the result repeatable.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  json::Json listed = json::Json::array();
  for (const auto& f : files) listed.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size_bytes", f.sizeBytes}});
  return {{"kind", "snapshot"},
          {"framework", framework},
          {"repo", repo},
          {"revision", revision},
          {"tree_sha256", ModelSnapshotDescriptor::canonicalTreeSHA256(files)},
          {"files", listed}};
}

}  // namespace tolvane::testing
