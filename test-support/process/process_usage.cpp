/*
 * Reads memory figures from a process's /proc status file and counts the entries of its fd
 * directory, with -1 standing for failure.
 */
#include "test-support/process/process_usage.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace tolvane::testing {

namespace {

long long statusKibibytes(pid_t pid, const std::string& wanted) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    // `wanted` includes the colon, as in the file. The value is in KiB, so 5 becomes 5120 bytes.
    if (key == wanted) {
      long long kib = -1;
      status >> kib;
      return kib < 0 ? -1 : kib * 1024;
    }
    // Skips the rest of the line so that the next word read is a label again.
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace

long long residentBytes(pid_t pid) { return statusKibibytes(pid, "VmRSS:"); }
long long peakResidentBytes(pid_t pid) { return statusKibibytes(pid, "VmHWM:"); }

long long openDescriptorCount(pid_t pid) {
  std::error_code error;
  long long count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error))
    ++count;
  // An error partway, as when the process exits, discards the partial count.
  return error ? -1 : count;
}

}  // namespace tolvane::testing
