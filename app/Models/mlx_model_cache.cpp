/*
 * Reports on and deletes the files of one catalogue model, which may lie in a hub-cache folder, in
 * a verified store folder, or in both. MLXWeightsCache works on plain paths and repository names;
 * MLXModelCache takes a catalogue entry, compares it with its pin and joins the results for the
 * two places. Queries turn file errors into zero bytes, "not complete" or no location, while
 * removal reports them by throwing. Removal measures a folder before deleting it, and deals with
 * the verified store before the hub cache.
 */
#include "app/Models/mlx_model_cache.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>

#include "app/Models/generated_offering_policy.h"
#include "app/Models/model_snapshot_identity.h"
#include "app/Security/shared_model_store_layout.h"
#include "platform/json/strict_json.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void cacheFileError(std::errc code, const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::make_error_code(code));
}

// Looks at the link itself, not its target. A failed look-up also gives false, so false does not
// mean that the path exists.
bool isSymbolicLink(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A dangling link counts as absent, and so does a path that cannot be examined, because the error
// code is dropped.
bool presentFollowingLinks(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);  // follows links
}

// Missing, oversized, malformed and non-object files come back as nothing, so callers need a
// single test. The size is checked before reading to keep a huge file out of memory; the limit is
// 16 << 20 = 16,777,216 bytes, and a file of exactly that size is still read.
std::optional<json::Json> readCacheJsonObject(const fs::path& path) {
  constexpr std::uintmax_t kMaximumConfigBytes = 16u << 20;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaximumConfigBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  try {
    json::Json value = json::parse(text);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool isLowerHexCommit(const std::string& revision) {
  return revision.size() == 40 &&
         std::all_of(revision.begin(), revision.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Subtracts from the maximum first, so the test itself cannot overflow as long as the value is not
// negative. With the sum at the maximum minus 5, a value of 5 is added, while 6 is refused: the
// sum stays as it was and the caller decides what false means.
bool addBytesSaturating(std::int64_t& sum, std::int64_t value) {
  if (sum > std::numeric_limits<std::int64_t>::max() - value) return false;
  sum += value;
  return true;
}

}  // namespace

// An empty or relative HF_HUB_CACHE or HF_HOME is passed over and the next choice is tried.
// HF_HOME=/data gives /data/hub; with no HOME set the result is /.cache/huggingface/hub.
fs::path defaultHubCacheRoot() {
  if (const char* hub = std::getenv("HF_HUB_CACHE"); hub != nullptr && hub[0] == '/') return hub;
  if (const char* home = std::getenv("HF_HOME"); home != nullptr && home[0] == '/') return fs::path(home) / "hub";
  const char* user = std::getenv("HOME");
  return fs::path(user != nullptr ? user : "/") / ".cache" / "huggingface" / "hub";
}

namespace MLXWeightsCache {

// Wants exactly one slash with a usable name on each side. The name becomes part of a path that
// remove deletes, so empty parts, dot names and backslashes are refused; dots within a longer
// name, as in "a/b.c", are fine.
bool isValidRepo(const std::string& repo) {
  const auto slash = repo.find('/');
  if (slash == std::string::npos || repo.find('/', slash + 1) != std::string::npos) return false;
  for (const std::string& piece : {repo.substr(0, slash), repo.substr(slash + 1)}) {
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string::npos) return false;
  }
  return true;
}

std::optional<fs::path> repoDirectory(const fs::path& cacheRoot, const std::string& repo) {
  if (!isValidRepo(repo)) return std::nullopt;
  std::string name = "models--" + repo;
  // The check above guarantees a slash, so find succeeds: "models--org/name" becomes
  // "models--org--name".
  name.replace(name.find('/'), 1, "--");
  return cacheRoot / name;
}

// Builds the path without looking at the disk, so a result does not mean that the snapshot exists.
std::optional<fs::path> snapshotDirectory(const fs::path& cacheRoot, const std::string& repo, const std::string& revision) {
  auto repoDir = repoDirectory(cacheRoot, repo);
  if (!repoDir || !isLowerHexCommit(revision)) return std::nullopt;
  return *repoDir / "snapshots" / revision;
}

std::int64_t sizeOnDisk(const fs::path& repoDirectory) {
  const fs::path blobs = repoDirectory / "blobs";
  // Through a link at either level the listing would count files that lie outside this
  // repository's folder.
  if (isSymbolicLink(repoDirectory) || isSymbolicLink(blobs)) return 0;
  std::error_code ec;
  std::int64_t sum = 0;
  for (fs::directory_iterator it(blobs, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) continue;
    addBytesSaturating(sum, st.st_size);  // a size past the maximum is skipped
  }
  // A listing that fails, at the start or part way, gives 0 instead of a partial sum.
  return ec ? 0 : sum;
}

bool isComplete(const fs::path& snapshot, bool requiresProcessorConfig) {
  std::error_code ec;
  if (!fs::is_directory(snapshot, ec)) return false;
  const auto config = readCacheJsonObject(snapshot / "config.json");
  if (!config) return false;
  const auto type = config->find("model_type");
  if (type == config->end() || !type->is_string() || type->get<std::string>().empty()) return false;
  if (!presentFollowingLinks(snapshot / "tokenizer.json") || !presentFollowingLinks(snapshot / "tokenizer_config.json")) return false;
  if (requiresProcessorConfig && !presentFollowingLinks(snapshot / "preprocessor_config.json")) return false;
  // An index takes precedence: once it is there, the shards it names decide the result and a
  // model.safetensors beside it is not consulted.
  if (presentFollowingLinks(snapshot / "model.safetensors.index.json")) {
    const auto index = readCacheJsonObject(snapshot / "model.safetensors.index.json");
    if (!index) return false;
    const auto map = index->find("weight_map");
    if (map == index->end() || !map->is_object()) return false;
    // Many tensors usually map to the same shard, so the set leaves one presence check for each
    // file.
    std::set<std::string> shards;
    for (const auto& [key, value] : map->items()) {
      if (value.is_string()) shards.insert(value.get<std::string>());
    }
    if (shards.empty()) return false;
    for (const auto& shard : shards) {
      // A shard must be a plain name in this folder; a slash or ".." could point the check at a
      // file outside the snapshot.
      if (shard.empty() || shard.find('/') != std::string::npos || shard == ".." || !presentFollowingLinks(snapshot / shard)) return false;
    }
    return true;
  }
  if (!presentFollowingLinks(snapshot / "model.safetensors")) return false;
  // A shard such as "model-00001-of-00002.safetensors" without an index points to a sharded
  // download that is not finished, even though a single weights file is present.
  for (fs::directory_iterator it(snapshot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 12 && name.ends_with(".safetensors") && name.find("-of-") != std::string::npos) return false;
  }
  return true;
}

std::optional<fs::file_time_type> lastModified(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

std::int64_t remove(const fs::path& cacheRoot, const std::string& repo) {
  if (cacheRoot.empty() || !isValidRepo(repo)) cacheFileError(std::errc::invalid_argument, "invalid repository", cacheRoot);
  const fs::path folder = *repoDirectory(cacheRoot, repo);
  // Tested before presence, because a dangling link would otherwise look like an absent folder and
  // return 0.
  if (isSymbolicLink(folder)) cacheFileError(std::errc::permission_denied, "the repository folder is a link", folder);
  if (!presentFollowingLinks(folder) && !isSymbolicLink(folder)) return 0;
  // Measured first, since the files are gone after the next step.
  const std::int64_t size = sizeOnDisk(folder);
  fs::remove_all(folder);
  if (presentFollowingLinks(folder)) cacheFileError(std::errc::io_error, "the repository folder is still there", folder);
  return size;
}

}  // namespace MLXWeightsCache

namespace MLXModelCache {

PartialRemoval::PartialRemoval(std::int64_t bytes, const std::string& underlying)
    : DomainError(kDomain, 0,
                  "Removed " + std::to_string(bytes) +
                      " bytes from the execution cache, but another cache could not be removed: " + underlying),
      bytes_(bytes) {}

namespace {

// Returns null both for an entry without a pin and for one whose pin disagrees in repository,
// revision or framework; pinMismatch tells the two apart, which remove needs.
const GeneratedOfferingPolicy::SnapshotPin* matchingPin(const MLXCatalogEntry& entry, bool& pinMismatch) {
  pinMismatch = false;
  const auto* pin = GeneratedOfferingPolicy::snapshotPin(entry.id);
  if (pin == nullptr) return nullptr;
  if (pin->repo != entry.repo || pin->revision != entry.revision || pin->framework != MLXModelCatalog::frameworkLabel(entry.kind)) {
    pinMismatch = true;
    return nullptr;
  }
  return pin;
}

}  // namespace

namespace {

// The entry's folder in the store: the one its last verified stage recorded,
// else the pin's; throws what the look-up throws.
std::optional<fs::path> locate(const MLXCatalogEntry& entry, const GeneratedOfferingPolicy::SnapshotPin& pin,
                               const std::optional<fs::path>& modelRoot) {
  // A record alone is not enough: if its folder is not found, the search falls through to the
  // pin's digest.
  if (auto recorded = ModelSnapshotIdentity::recordedTree(modelRoot, pin.framework, entry.repo, entry.revision)) {
    if (auto found = ModelSnapshotCache::directory(modelRoot, pin.framework, *recorded)) return found;
  }
  return ModelSnapshotCache::directory(modelRoot, pin.framework, pin.treeSHA256);
}

}  // namespace

// Turns look-up errors into "no verified copy" so that status can still report on the hub cache.
// remove calls locate directly and lets such errors out.
std::optional<fs::path> verifiedLocation(const MLXCatalogEntry& entry, const std::optional<fs::path>& modelRoot) {
  bool mismatch = false;
  const auto* pin = matchingPin(entry, mismatch);
  if (pin == nullptr) return std::nullopt;
  try {
    return locate(entry, *pin, modelRoot);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t regularBytes(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) cacheFileError(std::errc::io_error, "could not list the folder", folder);
  std::int64_t sum = 0;
  // A failed increment can leave the iterator at the end, skipping the check in the body, so the
  // error is tested again after the loop.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) cacheFileError(std::errc::io_error, "could not list the folder", folder);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      throw fs::filesystem_error("could not read", it->path(), std::error_code(errno, std::generic_category()));
    }
    if (S_ISLNK(st.st_mode)) cacheFileError(std::errc::permission_denied, "a link in a verified snapshot", it->path());
    if (S_ISREG(st.st_mode) && !addBytesSaturating(sum, st.st_size)) cacheFileError(std::errc::file_too_large, "too large", folder);
  }
  if (ec) cacheFileError(std::errc::io_error, "could not list the folder", folder);
  return sum;
}

Status status(const MLXCatalogEntry& entry, const fs::path& hubRoot, const std::optional<fs::path>& modelRoot) {
  Status status;
  const auto repoDir = MLXWeightsCache::repoDirectory(hubRoot, entry.repo);
  const auto snapshot = MLXWeightsCache::snapshotDirectory(hubRoot, entry.repo, entry.revision);
  const auto verified = verifiedLocation(entry, modelRoot);
  // Blobs are shared by the whole repository, so these bytes can include other revisions, while
  // completeness below is judged for the entry's revision alone.
  const std::int64_t hubBytes = repoDir ? MLXWeightsCache::sizeOnDisk(*repoDir) : 0;
  std::optional<std::int64_t> verifiedBytes;
  // If the verified folder holds a link or cannot be read, verifiedBytes stays empty; the folder
  // then adds no bytes and cannot make the model complete.
  if (verified) {
    try {
      verifiedBytes = regularBytes(*verified);
    } catch (const std::exception&) {
    }
  }
  const bool vision = entry.kind == MLXModelKind::vlm;
  status.isComplete = (snapshot && MLXWeightsCache::isComplete(*snapshot, vision)) ||
                      (verified && verifiedBytes && MLXWeightsCache::isComplete(*verified, vision));
  // Keeps the newer of the two dates. They are the dates of the folders themselves, not of the
  // files inside.
  for (const auto& folder : {repoDir, verified}) {
    if (!folder) continue;
    if (auto date = MLXWeightsCache::lastModified(*folder); date && (!status.lastModified || *date > *status.lastModified)) {
      status.lastModified = date;
    }
  }
  status.bytesOnDisk = hubBytes;
  if (verifiedBytes && !addBytesSaturating(status.bytesOnDisk, *verifiedBytes)) {
    status.bytesOnDisk = std::numeric_limits<std::int64_t>::max();
  }
  return status;
}

std::int64_t remove(const MLXCatalogEntry& entry, const fs::path& hubRoot, const std::optional<fs::path>& modelRoot) {
  bool mismatch = false;
  const auto* pin = matchingPin(entry, mismatch);
  // Refuses before anything is deleted, so the hub copy stays as well.
  if (mismatch) cacheFileError(std::errc::permission_denied, "the pin does not match the catalogue entry", hubRoot);
  std::int64_t verifiedBytes = 0;
  // The recorded folder and the pin's, when they differ and both are there.
  for (int pass = 0; pin != nullptr && pass < 2; ++pass) {
    // The first pass takes the recorded folder if there is one. With that gone, the second look-up
    // falls back to the pin's folder, or finds nothing and ends the loop.
    const std::optional<fs::path> verified = locate(entry, *pin, modelRoot);
    if (!verified) break;
    // Also acts as a check: a link or read error throws here, before this folder is touched.
    const std::int64_t bytes = regularBytes(*verified);
    fs::remove_all(*verified);
    if (presentFollowingLinks(*verified)) cacheFileError(std::errc::io_error, "the verified snapshot is still there", *verified);
    if (!addBytesSaturating(verifiedBytes, bytes)) verifiedBytes = std::numeric_limits<std::int64_t>::max();
  }
  // Forgotten only after the folders are gone; if a removal above throws, the record still leads a
  // later attempt to the same folder.
  if (pin != nullptr) ModelSnapshotIdentity::forget(modelRoot, pin->framework, entry.repo, entry.revision);
  try {
    std::int64_t total = verifiedBytes;
    if (!addBytesSaturating(total, MLXWeightsCache::remove(hubRoot, entry.repo))) {
      cacheFileError(std::errc::file_too_large, "too large", hubRoot);
    }
    return total;
  } catch (const std::exception& error) {
    // Reports the verified bytes already freed along with the hub error. With none freed, the hub
    // error goes out unchanged.
    if (verifiedBytes >= 1) throw PartialRemoval(verifiedBytes, error.what());
    throw;
  }
}

}  // namespace MLXModelCache

}  // namespace tolvane
