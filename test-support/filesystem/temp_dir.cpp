/*
 * Creates a uniquely named directory, in /dev/shm if that is a directory and otherwise in the
 * system's temporary folder, and deletes it on destruction.
 */
#include "test-support/filesystem/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>
#include <vector>

namespace tolvane::testing {

TempDir::TempDir(const std::string& label) {
  struct stat st {};
  const std::string base = (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm"
                                                                                  : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/tolvane-" + label + "-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removal needs owner access to the directory, which a test may have taken away. Errors go to
  // `ec`, so the destructor does not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tolvane::testing
