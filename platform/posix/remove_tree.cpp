/*
 * Deletes a tree depth first, naming each entry relative to its parent's open descriptor, so a
 * directory renamed or replaced during the walk does not redirect it by path. removeTree() opens
 * the parent and starts removeEntry(), which recurses and keeps the first error while going on
 * with the siblings.
 */
#include "platform/posix/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tolvane::posix {
namespace {

// Each level holds a directory descriptor open while its children are removed, so this also bounds
// descriptors and stack.
constexpr int kMaximumDepth = 256;

void note(std::error_code& first, int code) {
  if (!first) first = std::error_code(code, std::generic_category());
}

// Removes entry `name` of the directory open as `parentFd`.
void removeEntry(int parentFd, const char* name, int depth, std::error_code& first) {
  // Tries a plain unlink first: files and symbolic links go here, and only EISDIR or EPERM, the
  // usual answers for a directory, lead on to the walk.
  if (::unlinkat(parentFd, name, 0) == 0) return;
  if (errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) {
    note(first, errno);
    return;
  }
  // The top entry has depth 0, so directories at depths 0 to 255 are opened and one at 256 is
  // refused. Its parents then fail to be removed as not empty, but ELOOP was noted first and is
  // what the caller sees.
  if (depth >= kMaximumDepth) {
    note(first, ELOOP);
    return;
  }
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    note(first, errno);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Noted before close, which may overwrite errno. Once fdopendir succeeds, the descriptor
    // belongs to `dir` and closedir closes it.
    note(first, errno);
    ::close(fd);
    return;
  }
  // Names are collected before anything is deleted, since removing entries during readdir can
  // affect what it returns.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  for (const auto& child : names) removeEntry(::dirfd(dir), child.c_str(), depth + 1, first);
  ::closedir(dir);
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) note(first, errno);
}

}  // namespace

std::error_code removeTree(const std::filesystem::path& path) {
  std::error_code first;
  // A bare name such as "tree" has no parent path, so it is looked up in the current directory.
  const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    if (errno != ENOENT) note(first, errno);
    return first;
  }
  removeEntry(parentFd, path.filename().c_str(), 0, first);
  ::close(parentFd);
  return first;
}

}  // namespace tolvane::posix
