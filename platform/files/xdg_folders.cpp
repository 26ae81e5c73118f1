/*
 * Finds where per-user files go from environment variables and, for the runtime folder, makes and
 * checks the folder itself. The base-folder lookup only builds a path and leaves the disk alone,
 * while the runtime lookup fails rather than return a folder another user could enter. Both read
 * the environment anew on each call.
 */
#include "platform/files/xdg_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tolvane::files {

std::filesystem::path xdgBaseFolder(XdgBase base) {
  struct Rule {
    const char* variable;
    const char* underHome;
  };
  // Indexed by the enum's number, so the rows must stay in the order of XdgBase.
  static constexpr Rule rules[] = {
      {"XDG_CONFIG_HOME", ".config"},
      {"XDG_DATA_HOME", ".local/share"},
      {"XDG_STATE_HOME", ".local/state"},
      {"XDG_CACHE_HOME", ".cache"},
  };
  const Rule& rule = rules[static_cast<int>(base)];
  if (const char* value = std::getenv(rule.variable); value != nullptr && value[0] == '/') return value;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / rule.underHome;
  }
  throw std::runtime_error(std::string("no folder for per-user files: neither ") + rule.variable + " nor HOME is set");
}

std::filesystem::path privateRuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path folder = (runtime != nullptr && runtime[0] == '/')
                                           ? std::filesystem::path(runtime) / "tolvane"
                                           : std::filesystem::temp_directory_path() /
                                                 ("tolvane-" + std::to_string(::geteuid()));
  // An existing folder is accepted here and judged below, since EEXIST tells nothing about its
  // owner or mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("the private runtime folder " + folder.string() + " cannot be created");
  }
  struct stat st {};
  // lstat sees a link as a link, so one is refused; mode 0750 gives 0750 & 077 = 050 and is
  // refused too.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    throw std::runtime_error("the runtime folder " + folder.string() + " is not private to this user");
  }
  return folder;
}

}  // namespace tolvane::files
