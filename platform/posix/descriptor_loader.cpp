#include "platform/posix/descriptor_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tolvane::posix {
namespace {

std::string nameOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::set<std::string> loadedNames() {
  std::set<std::string> names;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
          static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

}  // namespace

CodeFileTrust codeFileTrust(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return CodeFileTrust::wrongOwner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return CodeFileTrust::writableByOthers;
  return CodeFileTrust::trusted;
}

void* dlopenDescriptor(int fd, int flags) {
  // Every name handed to the loader before counts too: a name that found an
  // object already loaded (the same file opened again) stays an alias of
  // that object, which the loaded objects' own names do not show.
  static std::mutex mutex;
  static std::set<std::string> used;
  const std::lock_guard lock(mutex);
  const std::set<std::string> loaded = loadedNames();
  std::vector<int> duplicates;
  int candidate = fd;
  while (loaded.count(nameOf(candidate)) != 0 || used.count(nameOf(candidate)) != 0) {
    candidate = ::fcntl(fd, F_DUPFD_CLOEXEC, candidate + 1);
    if (candidate < 0) break;
    duplicates.push_back(candidate);
  }
  void* handle = nullptr;
  if (candidate >= 0) {
    used.insert(nameOf(candidate));
    handle = ::dlopen(nameOf(candidate).c_str(), flags);
  }
  for (int duplicate : duplicates) ::close(duplicate);
  return handle;
}

}  // namespace tolvane::posix
