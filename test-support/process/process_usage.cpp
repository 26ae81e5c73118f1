#include "test-support/process/process_usage.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace tolvane::testing {

long long residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long long kib = -1;
      status >> kib;
      return kib < 0 ? -1 : kib * 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

long long openDescriptorCount(pid_t pid) {
  std::error_code error;
  long long count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error))
    ++count;
  return error ? -1 : count;
}

}  // namespace tolvane::testing
