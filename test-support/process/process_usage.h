#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tolvane::testing {

// What a live process holds, read from /proc: its resident memory in bytes
// (VmRSS) and its number of open descriptors. -1 when the process is gone or
// cannot be read.
long long residentBytes(pid_t pid);
// The most it has held resident so far (VmHWM).
long long peakResidentBytes(pid_t pid);
long long openDescriptorCount(pid_t pid);

}  // namespace tolvane::testing
