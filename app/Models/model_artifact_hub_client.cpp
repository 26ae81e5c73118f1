/*
 * Fetches chosen top-level files of one pinned hub revision into the hub cache and returns the
 * snapshot folder. snapshot() downloads the listing, filters it by pattern into a sorted map,
 * checks the total size, then takes the files one after another. Each body arrives in an unnamed
 * file, is compared with its listing, and only then gets a name as a blob that the snapshot links
 * to. Files finished before a failure keep their place, so a later call skips them by size.
 */
#include "app/Models/model_artifact_hub_client.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "app/Models/mlx_model_cache.h"
#include "app/Models/model_artifact_network_policy.h"
#include "app/Models/model_stage_telemetry.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/shared_model_store_layout.h"
#include "platform/exec/cancellation_error.h"
#include "platform/json/strict_json.h"
#include "platform/posix/uuid.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// What the listing promises about one file; placeInCache() holds the downloaded body to it.
struct HubListedFile {
  std::int64_t sizeBytes = 0;
  std::optional<std::string> sha256;  // the large-file digest, when the hub gives one
};

boost::urls::url hubURL(const std::string& path) {
  boost::urls::url url;
  url.set_scheme("https");
  url.set_host(ModelArtifactHosts::current().hubMainDomain);
  url.set_path(path);
  return url;
}

// Upper-case digits are refused because the digest is later compared as plain text with the one
// computed from the body.
bool isLowerHexDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads by explicit offset, so the position the download left in the descriptor does not matter.
// Short reads continue where they stopped, an interrupted read is repeated, and a file that ends
// before `size` is an EIO error rather than a text padded with zeros.
std::string readWholeFile(int fd, std::int64_t size) {
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + have, text.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) posix::throwErrno(n < 0 ? errno : EIO, "read hub listing");
    have += static_cast<std::size_t>(n);
  }
  return text;
}

// The top-level files of one revision that match a pattern, by name. Only
// flat names are taken: the patterns cannot name a folder.
std::map<std::string, HubListedFile> matchingFiles(const std::string& listing, const std::vector<std::string>& patterns) {
  using HubError = ModelArtifactHubClient::HubError;
  json::Json entries;
  try {
    entries = json::parse(listing);
  } catch (const json::JsonError&) {
    throw HubError("the model hub's file listing is not valid JSON");
  }
  if (!entries.is_array()) throw HubError("the model hub's file listing is not a list");
  std::map<std::string, HubListedFile> files;
  for (const auto& entry : entries) {
    // Folders and other entry types are skipped, but a file entry without a usable path or size
    // fails the whole listing, even if no pattern would have wanted it.
    if (!entry.is_object() || entry.value("type", json::Json()) != "file") continue;
    const auto path = entry.find("path");
    const auto size = entry.find("size");
    if (path == entry.end() || !path->is_string() || size == entry.end() || !size->is_number_integer()) {
      throw HubError("the model hub's file listing has a malformed entry");
    }
    const std::string name = path->get<std::string>();
    if (!SharedModelStoreLayout::isFlatFileName(name)) continue;
    const bool wanted = std::any_of(patterns.begin(), patterns.end(),
                                    [&](const std::string& p) { return ::fnmatch(p.c_str(), name.c_str(), 0) == 0; });
    if (!wanted) continue;
    HubListedFile file;
    file.sizeBytes = size->get<std::int64_t>();
    // snapshot() adds these sizes up against a limit, and a negative one would make room for more
    // than the limit allows.
    if (file.sizeBytes < 0) throw HubError("the model hub's file listing has a negative size");
    // An entry without an "lfs" object gets no digest and is later held to its size; one that has
    // the object must carry a well-formed digest.
    if (const auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
      const auto oid = lfs->find("oid");
      if (oid == lfs->end() || !oid->is_string() || !isLowerHexDigest(oid->get<std::string>())) {
        throw HubError("the model hub's file listing has a malformed digest");
      }
      file.sha256 = oid->get<std::string>();
    }
    // emplace() keeps the first entry and reports the second, so a repeated name is an error
    // instead of a silent choice between two sizes or digests.
    if (!files.emplace(name, file).second) throw HubError("the model hub's file listing names a file twice");
    // Counted after the insertion and only for wanted files: 128 matches pass, the 129th throws.
    if (files.size() > ModelArtifactHubClient::kMaximumFiles) throw HubError("the model hub lists too many files");
  }
  if (files.empty()) throw HubError("no file of the model matches the requested patterns");
  return files;
}

// A real directory, created when missing; a link or a file there is refused.
void requireDirectory(const fs::path& path) {
  std::error_code ec;
  // The error code is left unread because the lstat() below decides. It does not follow a link in
  // the last path component, so a link to a folder is refused too.
  fs::create_directories(path, ec);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw ModelArtifactHubClient::HubError("the model hub cache folder is not a plain folder: " + path.string());
  }
}

// Whether the snapshot already holds the file with its listed size.
bool alreadyPresent(const fs::path& file, std::int64_t sizeBytes) {
  // stat() follows the snapshot's link to its blob, so a link whose blob is gone counts as absent
  // and the file is fetched again.
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == sizeBytes;
}

// Puts `make(temporary)`'s result at `target` in one step, replacing what is there.
template <class Make>
void replaceAtomically(const fs::path& target, Make make) {
  // The temporary name lies in the target's own folder because rename() works only within one file
  // system; the random part keeps two writers from meeting on the same name.
  const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".tmp-" + Uuid::random().uppercase());
  make(temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved first, since unlink() may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    throw fs::filesystem_error("could not place a model hub file", target, std::error_code(error, std::generic_category()));
  }
}

// Gives `make(path)`'s result the name `target`: directly when the name is
// free, so a kill leaves nothing half-named; otherwise when `keep` refuses
// what is there, under a temporary name renamed over it in one step.
template <class Make, class Keep>
void placeUnlessKept(const fs::path& target, Make make, Keep keep) {
  // `make` has to fail with file_exists when the name is taken, as link and symlink calls do; any
  // other error goes straight to the caller.
  try {
    make(target);
    return;
  } catch (const fs::filesystem_error& error) {
    if (error.code() != std::errc::file_exists) throw;
  }
  if (keep()) return;
  replaceAtomically(target, make);
}

// Checks a downloaded file against its listing and links it into the cache:
// the blob named by its digest (equal files share one), and the snapshot's
// name pointing at it.
void placeInCache(const ModelSnapshotStager::DownloadedFile& body, const HubListedFile& file, const std::string& name,
                  const fs::path& blobs, const fs::path& target) {
  // Both checks come before anything gets a name, so a body that differs from its listing never
  // shows up in the cache.
  if (body.sizeBytes != file.sizeBytes) throw ModelSnapshotStager::StageError::sizeMismatch(name);
  if (file.sha256 && body.sha256 != *file.sha256) throw ModelSnapshotStager::StageError::hashMismatch(name);
  // Named by the digest computed from the body, which is known even when the listing gave none.
  const fs::path blob = blobs / body.sha256;
  placeUnlessKept(
      blob, [&](const fs::path& path) { ModelSnapshotStager::linkUnnamedFile(body.fd.get(), path); },
      [&] {
        // A regular file of the right size under this digest is kept. lstat() makes a link at the
        // blob's name count as foreign, so it is replaced.
        struct stat st {};
        return ::lstat(blob.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == body.sizeBytes;
      });
  // Relative to the snapshot folder: from "snapshots/<revision>/" two steps up is the repository's
  // folder, so the cache can be moved as a whole without breaking its links.
  const std::string link = "../../blobs/" + body.sha256;
  // Whatever stands at the target is replaced, because snapshot() comes here only after
  // alreadyPresent() has turned it down.
  placeUnlessKept(
      target,
      [&](const fs::path& path) {
        if (::symlink(link.c_str(), path.c_str()) != 0) {
          throw fs::filesystem_error("could not link a model hub file", path,
                                     std::error_code(errno, std::generic_category()));
        }
      },
      [] { return false; });
}

}  // namespace

ModelArtifactHubClient ModelArtifactHubClient::make() { return ModelArtifactHubClient(Options{defaultHubCacheRoot(), {}}); }

asio::awaitable<fs::path> ModelArtifactHubClient::snapshot(exec::TaskContext context, std::string repository,
                                                           std::string revision, std::vector<std::string> patterns,
                                                           std::int64_t maximumBytes,
                                                           std::function<void(double)> progress) {
  // Runs first, before a folder is created or a URL is built from these strings.
  ModelArtifactNetworkPolicy::validateModelRepository(repository, revision, patterns);
  const auto repoDirectory = MLXWeightsCache::repoDirectory(options_.cacheRoot, repository);
  const auto snapshotDirectory = MLXWeightsCache::snapshotDirectory(options_.cacheRoot, repository, revision);
  if (!repoDirectory || !snapshotDirectory) throw ModelArtifactNetworkPolicy::PolicyError::invalidModelRepository(repository);
  const fs::path blobs = *repoDirectory / "blobs";
  requireDirectory(blobs);
  requireDirectory(*snapshotDirectory);

  context.checkCancellation();
  // The unnamed file is created in the blobs folder, the same place where finished bodies are
  // linked in, since a hard link cannot cross file systems.
  auto listing = co_await ModelSnapshotStager::downloadToUnnamedFile(
      context, hubURL("/api/models/" + repository + "/tree/" + revision), blobs, kMaximumListingBytes, "file listing",
      options_.limits);
  const auto files = matchingFiles(readWholeFile(listing.fd.get(), listing.sizeBytes), patterns);
  // Closing the descriptor frees the listing's disk space before the large downloads begin.
  listing.fd = posix::UniqueFd();

  std::int64_t total = 0;
  for (const auto& entry : files) {
    // Compares with what is left instead of adding first, so the sum cannot overflow. With a limit
    // of 100 and 70 already counted, a file of 40 exceeds the remaining 30 and throws before any
    // model file is fetched.
    if (entry.second.sizeBytes > maximumBytes - total) throw HubError("the model's files are larger than allowed");
    total += entry.second.sizeBytes;
  }
  std::int64_t done = 0;
  for (const auto& entry : files) {
    context.checkCancellation();
    const std::string& name = entry.first;
    const HubListedFile& file = entry.second;
    const fs::path target = *snapshotDirectory / name;
    if (!alreadyPresent(target, file.sizeBytes)) {
      try {
        // The listed size is also the download's byte limit.
        ModelSnapshotStager::DownloadedFile body = co_await ModelSnapshotStager::downloadToUnnamedFile(
            context, hubURL("/" + repository + "/resolve/" + revision + "/" + name), blobs, file.sizeBytes, name,
            options_.limits);
        placeInCache(body, file, name, blobs, target);
      } catch (const ModelSnapshotStager::StageError& error) {
        // Only bodies that contradict their listing are recorded as refusals; other stage errors
        // pass through unrecorded. Both kinds still reach the caller.
        if (error.kind() == ModelSnapshotStager::StageError::Kind::sizeMismatch ||
            error.kind() == ModelSnapshotStager::StageError::Kind::hashMismatch) {
          ModelStageRefusalTelemetry::record(context, {ModelArtifactHosts::current().hubMainDomain, error.what()});
        }
        throw;
      }
    }
    // Files that were already present count as well, so a full cache still reports up to 1. When
    // all matching files are empty the total is 0, and the fixed 1.0 avoids dividing by it.
    done += file.sizeBytes;
    if (progress) progress(total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0);
  }
  co_return *snapshotDirectory;
}

}  // namespace tolvane
