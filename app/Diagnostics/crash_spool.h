#pragma once

#include <filesystem>

namespace tolvane {

// The fatal-signal handler behind the crash reporter. install() prepares the
// report path and the handlers; from then on a SIGSEGV, SIGBUS, SIGILL, SIGFPE
// or SIGABRT writes one JSON report (0600, never following links) before the
// process dies with the same signal. The handler runs on an alternate signal
// stack of the installing thread, so a stack overflow there is reported too.
class CrashSpool {
 public:
  static void install(const std::filesystem::path& folder, const char* appVersion);
  static void uninstall();
};

}  // namespace tolvane
