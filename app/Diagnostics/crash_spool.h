#pragma once

#include <filesystem>

namespace tolvane {

// The fatal-signal handler behind the crash reporter. install() prepares the
// report path and the handlers; from then on a SIGSEGV, SIGBUS, SIGILL, SIGFPE
// or SIGABRT writes one JSON report (0600, never following links) before the
// process dies with the same signal. The handler runs on an alternate signal
// stack of the installing thread, so a stack overflow there is reported too.
// The report names the crashing thread, the fault address, the faulting
// instruction and the thread's backtrace, each frame with its module, its
// offset from the module's load address and the module's build id (objects
// loaded after install are found in /proc/self/maps, without a build id).
class CrashSpool {
 public:
  static void install(const std::filesystem::path& folder, const char* appVersion);
  static void uninstall();
};

}  // namespace tolvane
