#include "app/Diagnostics/crash_spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tolvane {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the handler needs is prepared before any crash.
char gReportPath[4096];
char gVersion[64];
bool gInstalled = false;

// Async-signal-safe decimal formatting.
char* appendNumber(char* out, long long value) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* appendText(char* out, const char* text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return out + length;
}

void onFatalSignal(int signal, siginfo_t*, void*) {
  const int savedErrno = errno;
  const int fd = ::open(gReportPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char report[256];
    char* p = report;
    // Read directly: inside a signal handler only async-signal-safe calls may run.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    p = appendText(p, "{\"kind\":\"crash\",\"signal\":");
    p = appendNumber(p, signal);
    p = appendText(p, ",\"pid\":");
    p = appendNumber(p, ::getpid());
    p = appendText(p, ",\"time\":");
    p = appendNumber(p, now.tv_sec);
    p = appendText(p, ",\"app_version\":\"");
    p = appendText(p, gVersion);
    p = appendText(p, "\"}");
    const char* cursor = report;
    while (cursor < p) {
      const ssize_t written = ::write(fd, cursor, static_cast<std::size_t>(p - cursor));
      if (written <= 0) break;
      cursor += written;
    }
    ::close(fd);
  }
  // Die of the same signal, as without the handler.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
  errno = savedErrno;
  ::raise(signal);
}

}  // namespace

void CrashSpool::install(const std::filesystem::path& folder, const char* appVersion) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  ::chmod(folder.c_str(), 0700);
  const std::string path = (folder / ("crash-" + std::to_string(::getpid()) + ".json")).string();
  if (path.size() >= sizeof gReportPath) return;
  std::memcpy(gReportPath, path.c_str(), path.size() + 1);
  std::size_t versionLength = std::min(std::strlen(appVersion), sizeof gVersion - 1);
  for (std::size_t i = 0; i < versionLength; ++i) {
    const char c = appVersion[i];
    gVersion[i] = (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  }
  gVersion[versionLength] = '\0';
  // A stack overflow leaves no room to run the handler on the thread's own
  // stack, so the installing thread gets a separate one for it, unless it
  // has one already (whoever set that one frees it when the thread ends).
  static char alternateStack[64 * 1024];
  stack_t current {};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) {
    stack_t stack {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
  gInstalled = true;
}

void CrashSpool::uninstall() {
  if (!gInstalled) return;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int signal : kSignals) ::sigaction(signal, &fallback, nullptr);
  gInstalled = false;
}

}  // namespace tolvane
