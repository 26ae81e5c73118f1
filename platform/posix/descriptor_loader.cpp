#include "platform/posix/descriptor_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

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

void* dlopenDescriptor(int fd, int flags) {
  const std::set<std::string> loaded = loadedNames();
  std::vector<int> duplicates;
  int candidate = fd;
  while (loaded.count(nameOf(candidate)) != 0) {
    candidate = ::fcntl(fd, F_DUPFD_CLOEXEC, candidate + 1);
    if (candidate < 0) break;
    duplicates.push_back(candidate);
  }
  void* handle = candidate < 0 ? nullptr : ::dlopen(nameOf(candidate).c_str(), flags);
  for (int duplicate : duplicates) ::close(duplicate);
  return handle;
}

}  // namespace tolvane::posix
