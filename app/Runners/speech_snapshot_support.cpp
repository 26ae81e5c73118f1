/*
 * Stages a speech model snapshot and links folders to it, so that the package finds it under the
 * names it expects. stage() yields the descriptor, the snapshot root and the alias root;
 * kokoroCacheDirectory() uses them to place links and containsEnglishKokoroVoice() to look up
 * voices. Its own refusals are raised as model-load errors through refuseSpeech().
 */
#include "app/Runners/speech_snapshot_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include "app/Runners/runner_error.h"
#include "app/Security/verified_model_store.h"
#include "platform/files/xdg_folders.h"

namespace tolvane::CoreMLSpeechSnapshotSupport {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuseSpeech(const char* text) { throw RunnerError::modelLoadFailed(text); }

// Resolves symbolic links in the part of the path that exists, so the rest may be missing. If that
// fails, the path is normalised by its text alone.
fs::path resolvedPath(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return (ec ? path : resolved).lexically_normal();
}

}  // namespace

// Also creates the folder on disk and accepts an existing one. The digest in the path keeps the
// links of different trees apart.
fs::path aliasRoot(const std::string& treeSHA256, const fs::path& applicationSupport) {
  fs::path base = applicationSupport;
  if (base.empty()) {
    try {
      base = files::xdgBaseFolder(files::XdgBase::data);
    } catch (const std::exception&) {
      refuseSpeech("Application Support directory unavailable");
    }
  }
  const fs::path url = base / "Tolvane" / "ModelAliases" / "coremlspeech" / treeSHA256;
  fs::create_directories(url);
  return url;
}

// Splits at slashes and refuses empty and dot pieces. With "a/b" under /r, the pieces "a" and "b"
// give /r/a/b; "a/" ends in an empty piece and is refused.
fs::path aliasPath(const fs::path& root, const std::string& relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos) {
    refuseSpeech("Unsafe CoreMLSpeech cache alias");
  }
  fs::path result = root;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = relative.find('/', start);
    const std::string piece = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") refuseSpeech("Unsafe CoreMLSpeech cache alias");
    result /= piece;
    if (end == std::string::npos) return result;
    start = end + 1;
  }
}

void establishAlias(const fs::path& alias, const fs::path& target) {
  fs::create_directories(alias.parent_path());
  struct stat st {};
  // lstat looks at the link itself, so a dangling link is still seen as a link.
  if (::lstat(alias.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    const fs::path destination = fs::read_symlink(alias);
    // Relative link text counts from the link's own folder, not from the working directory.
    const fs::path resolved = resolvedPath(destination.is_absolute() ? destination : alias.parent_path() / destination);
    if (resolved == resolvedPath(target)) return;
    refuseSpeech("CoreMLSpeech cache alias already exists and is not a verified snapshot; remove it manually");
  }
  if (::lstat(alias.c_str(), &st) == 0) {
    refuseSpeech("CoreMLSpeech cache path already exists and is not a verified snapshot; remove it manually");
  }
  // Made absolute because a relative target would be read from the alias's folder.
  fs::create_directory_symlink(fs::absolute(target), alias);
}

fs::path kokoroCacheDirectory(const StagedSnapshot& staged, const fs::path& packageCache) {
  establishAlias(aliasPath(staged.aliasRoot, "kokoro-82m-coreml"), staged.root);
  establishAlias(packageCache / "Models" / "kokoro", staged.root);
  return staged.aliasRoot;
}

bool containsEnglishKokoroVoice(const std::string& voiceID, const StagedSnapshot& staged) {
  if (voiceID.empty()) return false;
  for (char c : voiceID) {
    // Barring dots and slashes keeps the ID a single name in the path built below. A hyphen is
    // barred too, so "af-x" is refused even if the snapshot lists it.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!kept) return false;
  }
  const std::string path = "ANE/" + voiceID + ".bin";
  for (const auto& file : staged.descriptor.files) {
    if (file.path == path) return true;
  }
  return false;
}

asio::awaitable<StagedSnapshot> stage(exec::TaskContext context, std::string modelID, std::string workloadID,
                                      std::string repo, Environment environment) {
  // Runs before the first co_await, so the package is switched offline even when the model is then
  // refused.
  if (environment.setPackageOffline) environment.setPackageOffline();
  const auto artifact = co_await ModelSupplyPolicy::require(context, modelID, workloadID, environment.manifest);
  // Points into artifact, which stays in the coroutine frame across the awaits; the returned
  // snapshot holds its own copy.
  const auto* descriptor = std::get_if<ModelSnapshotDescriptor>(&artifact.kind);
  if (descriptor == nullptr || descriptor->framework != "CoreMLSpeech" || descriptor->repo != repo) {
    refuseSpeech("CoreMLSpeech requires a signed per-file snapshot; framework downloads are disabled");
  }
  const fs::path destination = VerifiedModelStore::hostSnapshotDestination("coremlspeech", descriptor->treeSHA256);
  ModelSnapshotStager::StageOptions options;
  options.contentHashOnCacheHit = true;
  options.limits = environment.limits;
  const fs::path root = co_await ModelSnapshotStager::stage(context, *descriptor, destination, std::move(options));
  // Comes before aliasRoot(), so a throw here creates no alias folder.
  ModelSnapshotStager::verify(*descriptor, root);
  co_return StagedSnapshot{*descriptor, root, aliasRoot(descriptor->treeSHA256, environment.applicationSupport)};
}

}  // namespace tolvane::CoreMLSpeechSnapshotSupport
