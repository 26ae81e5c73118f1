/*
 * Replaces a file by way of a synced temporary in the same folder, and creates folders with an
 * exact mode. A failure before the rename removes the temporary and rethrows, leaving the target
 * as it was. The folder is synced last, because the rename itself is a change to the folder.
 */
#include "platform/files/atomic_write.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace tolvane::files {

namespace {

#if TOLVANE_TESTING
void (*beforeRenameHook)(const std::filesystem::path&) = nullptr;
#endif

// Takes the reason from errno, so call it directly after the system call that failed.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

void syncFolder(const std::filesystem::path& folder) {
  posix::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) fail("cannot open folder", folder);
  if (::fsync(fd.get()) != 0) fail("cannot sync folder", folder);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  // A bare name such as "settings.json" has no parent path, and the folder sync needs something to
  // open.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string pattern = path.string() + ".tmp-XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  posix::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) fail("cannot create a temporary file beside", path);
  const std::filesystem::path temporary(name.data());
  try {
    // Set on the descriptor, so the umask does not trim `mode` and the file has it before it
    // appears under its final name.
    if (::fchmod(fd.get(), mode) != 0) fail("cannot set the mode of", temporary);
    posix::writeAll(fd.get(), bytes);
    // Must come before the rename, or a crash could leave the final name on content that never
    // reached the disk.
    if (::fsync(fd.get()) != 0) fail("cannot sync", temporary);
    if (fd.close() != 0) fail("cannot close", temporary);
#if TOLVANE_TESTING
    if (beforeRenameHook != nullptr) beforeRenameHook(temporary);
#endif
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot rename into place", path);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Outside the try, since the temporary name no longer exists. If this throws, the new content is
  // already in place.
  syncFolder(folder);
}

void createPrivateFolder(const std::filesystem::path& folder, mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw std::system_error(error, "cannot create folder " + folder.string());
  // create_directories leaves an existing folder's mode alone and applies the umask to new ones,
  // so the mode is set separately.
  if (::chmod(folder.c_str(), mode) != 0) fail("cannot set the mode of folder", folder);
}

#if TOLVANE_TESTING
void testing::setBeforeRenameHook(void (*hook)(const std::filesystem::path&)) { beforeRenameHook = hook; }
#endif

}  // namespace tolvane::files
