/*
 * Names the folders of the model store and answers whether a snapshot is present and complete. The
 * layout is root, snapshots folder, framework label, then tree digest, with staging folders beside
 * the digests under names of their own. Look-ups check the label and digest text before building a
 * path from them, then check each level on disk without following links. directory() throws on a
 * refusal, while isComplete() turns every such failure into false.
 */
#include "app/Security/shared_model_store_layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "platform/posix/uuid.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Plain ASCII ranges, so the answer does not change with the locale.
bool isStoreLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isStoreDigit(char c) { return c >= '0' && c <= '9'; }

// Returns true for empty text, so callers must rule that out themselves, by an emptiness test or a
// fixed size.
bool allStoreChars(std::string_view text, bool (*allowed)(char)) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool isStoreNameChar(char c) { return isStoreLetter(c) || isStoreDigit(c) || c == '_' || c == '.' || c == '-'; }
// Unlike the name set, this one has no dot, so a look-up label can never be "." or "..".
bool isStoreLookupChar(char c) { return isStoreLetter(c) || isStoreDigit(c) || c == '_' || c == '-'; }
// Lower case only, so one digest has a single spelling and a single folder.
bool isStoreHexChar(char c) { return isStoreDigit(c) || (c >= 'a' && c <= 'f'); }

[[noreturn]] void refuseLookup(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::make_error_code(std::errc::permission_denied));
}

// Upper-case UUID text: 8-4-4-4-12 hex digits.
bool isUppercaseUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes sit after 8, 12, 16 and 20 hex digits, at positions 8, 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !(isStoreDigit(text[i]) || (text[i] >= 'A' && text[i] <= 'F'))) return false;
  }
  return true;
}

}  // namespace

namespace SharedModelStoreLayout {

// No slash is allowed, so a label stays one path component. "." and ".." pass the character test
// and need refusing by name.
bool isDestinationLabel(std::string_view label) {
  return !label.empty() && label.size() <= 160 && allStoreChars(label, isStoreNameChar) && label != "." && label != "..";
}

// Stricter than a destination label: at most 64 characters, a letter first and no dots. front() is
// read only after the emptiness test.
bool isLookupLabel(std::string_view label) {
  return !label.empty() && label.size() <= 64 && isStoreLetter(label.front()) && allStoreChars(label, isStoreLookupChar);
}

bool isTreeDigest(std::string_view digest) { return digest.size() == 64 && allStoreChars(digest, isStoreHexChar); }

bool isFlatFileName(std::string_view name) {
  return !name.empty() && allStoreChars(name, isStoreNameChar) && name != "." && name != "..";
}

fs::path frameworkDirectory(const fs::path& root, std::string_view label) {
  return root / kSnapshotsName / std::string(label);
}

fs::path snapshotDirectory(const fs::path& root, std::string_view label, std::string_view digest) {
  return frameworkDirectory(root, label) / std::string(digest);
}

// The leading dot separates staging names from digests, which contain only hex digits, and the
// random UUID keeps two stagings of one destination apart. isStagingName must accept what this
// produces.
std::string newStagingName(std::string_view destinationName) {
  return "." + std::string(destinationName) + std::string(kStagingInfix) + Uuid::random().uppercase();
}

bool isStagingName(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  // Searches from the end because the destination name may itself contain the infix. An infix
  // position below 2 would leave no destination name after the dot.
  const auto infix = name.rfind(kStagingInfix);
  if (infix == std::string_view::npos || infix < 2) return false;
  return isUppercaseUuid(name.substr(infix + kStagingInfix.size()));
}

// A missing snapshots folder gives an empty list, not an exception. An error while listing the
// labels ends the scan with what was found so far.
std::vector<fs::path> stagingDirectories(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator labels(root / kSnapshotsName, ec), end; !ec && labels != end; labels.increment(ec)) {
    std::error_code inner;
    // is_directory follows links, so a linked label folder has to be excluded separately. The
    // inner error code keeps a failure in one label from ending the outer scan.
    if (!labels->is_directory(inner) || labels->is_symlink(inner)) continue;
    for (fs::directory_iterator it(labels->path(), inner); !inner && it != end; it.increment(inner)) {
      if (isStagingName(it->path().filename().string())) found.push_back(it->path());
    }
  }
  return found;
}

}  // namespace SharedModelStoreLayout

namespace ModelSnapshotCache {

// Returns the snapshot folder, or nothing when some level does not exist yet. Bad arguments, a
// level that is not a real folder and other read errors all throw.
std::optional<fs::path> directory(const std::optional<fs::path>& modelRoot, std::string_view framework,
                                  std::string_view treeSHA256) {
  if (!SharedModelStoreLayout::isLookupLabel(framework) || !SharedModelStoreLayout::isTreeDigest(treeSHA256) ||
      !modelRoot || modelRoot->empty() || modelRoot->is_relative()) {
    refuseLookup("snapshot look-up refused", modelRoot.value_or(fs::path()));
  }
  const fs::path root = modelRoot->lexically_normal();
  // Ordered from the root inwards, so each parent has been checked before its child is looked at.
  const fs::path levels[] = {root, root / SharedModelStoreLayout::kSnapshotsName,
                             SharedModelStoreLayout::frameworkDirectory(root, framework),
                             SharedModelStoreLayout::snapshotDirectory(root, framework, treeSHA256)};
  for (const fs::path& level : levels) {
    struct stat st {};
    // lstat describes a link itself, so a linked level fails the folder test below even when it
    // points to a real folder.
    if (::lstat(level.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw fs::filesystem_error("could not read a snapshot folder", level, std::error_code(errno, std::generic_category()));
    }
    if (!S_ISDIR(st.st_mode)) refuseLookup("not a real folder in the model store", level);
  }
  return levels[3];
}

bool isComplete(const std::optional<fs::path>& modelRoot, std::string_view framework, std::string_view treeSHA256,
                const std::vector<std::pair<std::string, std::int64_t>>& files) {
  // An empty list is refused, since otherwise an empty folder would count as complete.
  if (files.empty() || files.size() > 128) return false;
  std::set<std::string> names;
  for (const auto& [name, size] : files) {
    // insert reports false for a repeated name, which would otherwise vanish in the set and hide a
    // conflicting size.
    if (size < 1 || !SharedModelStoreLayout::isFlatFileName(name) || !names.insert(name).second) return false;
  }
  try {
    const auto dir = directory(modelRoot, framework, treeSHA256);
    if (!dir) return false;
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(*dir)) present.insert(entry.path().filename().string());
    // The sets must match exactly. With "a" and "b" expected, a folder that also holds "c" is as
    // incomplete as one without "b".
    if (present != names) return false;
    for (const auto& [name, size] : files) {
      struct stat st {};
      // Only the type and the size are compared and the contents are not read. A link is refused
      // even if its target has the right size.
      if (::lstat((*dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ModelSnapshotCache

}  // namespace tolvane
