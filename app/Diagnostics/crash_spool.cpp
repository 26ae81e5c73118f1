#include "app/Diagnostics/crash_spool.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace tolvane {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the handler needs is prepared before any crash.
char gReportPath[4096];
char gVersion[64];
bool gInstalled = false;

// The objects loaded at install, with their executable ranges and build ids,
// read while it was safe to do so; objects loaded later are found in
// /proc/self/maps by the handler (without a build id).
struct Module {
  char path[256];
  std::uintptr_t bias = 0;
  std::uintptr_t ranges[8][2] = {};
  int rangeCount = 0;
  char buildId[41] = {};
};
constexpr int kMaxModules = 256;
Module gModules[kMaxModules];
int gModuleCount = 0;

constexpr int kMaxFrames = 48;
void* gFrames[kMaxFrames];
// The report is built here, not on the (small) alternate stack.
char gReport[32 * 1024];
char gMaps[16 * 1024];

void copyText(char* out, std::size_t capacity, const char* text) {
  std::size_t i = 0;
  for (; text[i] != '\0' && i + 1 < capacity; ++i) {
    const char c = text[i];
    out[i] = (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  }
  out[i] = '\0';
}

int noteModule(dl_phdr_info* info, std::size_t, void*) {
  if (gModuleCount >= kMaxModules) return 1;
  Module& module = gModules[gModuleCount];
  module = Module{};
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
    copyText(module.path, sizeof module.path, info->dlpi_name);
  } else {
    char self[sizeof module.path];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    copyText(module.path, sizeof module.path, self);
  }
  module.bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0 && module.rangeCount < 8) {
      module.ranges[module.rangeCount][0] = info->dlpi_addr + header.p_vaddr;
      module.ranges[module.rangeCount][1] = info->dlpi_addr + header.p_vaddr + header.p_memsz;
      ++module.rangeCount;
    }
    if (header.p_type != PT_NOTE) continue;
    const auto* note = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
    const unsigned char* end = note + header.p_memsz;
    while (note + sizeof(ElfW(Nhdr)) <= end) {
      const auto* n = reinterpret_cast<const ElfW(Nhdr)*>(note);
      const unsigned char* name = note + sizeof(ElfW(Nhdr));
      const unsigned char* desc = name + ((n->n_namesz + 3) & ~3u);
      if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        constexpr char kHex[] = "0123456789abcdef";
        for (unsigned j = 0; j < n->n_descsz && j < 20; ++j) {
          module.buildId[2 * j] = kHex[desc[j] >> 4];
          module.buildId[2 * j + 1] = kHex[desc[j] & 0xf];
        }
        break;
      }
      note = desc + ((n->n_descsz + 3) & ~3u);
    }
  }
  if (module.rangeCount > 0) ++gModuleCount;
  return 0;
}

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

char* appendHex(char* out, std::uintptr_t value) {
  constexpr char kHex[] = "0123456789abcdef";
  char digits[2 * sizeof value];
  int n = 0;
  do {
    digits[n++] = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0);
  *out++ = '0';
  *out++ = 'x';
  while (n > 0) *out++ = digits[--n];
  return out;
}

std::uintptr_t parseHex(const char*& p) {
  std::uintptr_t value = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') value = value * 16 + static_cast<std::uintptr_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
    else return value;
  }
}

// A frame outside the objects noted at install: its mapping's file from
// /proc/self/maps, the offset from where that file's first mapping begins.
bool findInMaps(std::uintptr_t address, char* path, std::size_t capacity, std::uintptr_t* offset) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  std::uintptr_t fileBase = 0;
  char lastPath[256] = {};
  std::size_t held = 0;
  for (;;) {
    const ssize_t n = ::read(fd, gMaps + held, sizeof gMaps - 1 - held);
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    gMaps[held] = '\0';
    char* line = gMaps;
    for (char* newline; (newline = std::strchr(line, '\n')) != nullptr; line = newline + 1) {
      *newline = '\0';
      // start-end perms offset dev inode path
      const char* p = line;
      const std::uintptr_t start = parseHex(p);
      ++p;
      const std::uintptr_t end = parseHex(p);
      ++p;
      p += 5;  // perms and a space
      const std::uintptr_t fileOffset = parseHex(p);
      const char* name = std::strchr(p, '/');
      if (name == nullptr) continue;
      if (fileOffset == 0 || std::strcmp(name, lastPath) != 0) {
        if (fileOffset == 0) fileBase = start;
        copyText(lastPath, sizeof lastPath, name);
      }
      if (address >= start && address < end) {
        copyText(path, capacity, name);
        *offset = address - fileBase;
        found = true;
        break;
      }
    }
    if (found) break;
    held = static_cast<std::size_t>(gMaps + held - line);
    std::memmove(gMaps, line, held);
    if (held >= sizeof gMaps - 1) held = 0;  // a line longer than the buffer: skipped
  }
  ::close(fd);
  return found;
}

char* appendFrame(char* out, std::uintptr_t address) {
  out = appendText(out, "{\"address\":\"");
  out = appendHex(out, address);
  out = appendText(out, "\"");
  for (int m = 0; m < gModuleCount; ++m) {
    const Module& module = gModules[m];
    for (int r = 0; r < module.rangeCount; ++r) {
      if (address < module.ranges[r][0] || address >= module.ranges[r][1]) continue;
      out = appendText(out, ",\"module\":\"");
      out = appendText(out, module.path);
      out = appendText(out, "\",\"offset\":\"");
      out = appendHex(out, address - module.bias);
      out = appendText(out, "\",\"build_id\":\"");
      out = appendText(out, module.buildId);
      return appendText(out, "\"}");
    }
  }
  char path[256];
  std::uintptr_t offset = 0;
  if (findInMaps(address, path, sizeof path, &offset)) {
    out = appendText(out, ",\"module\":\"");
    out = appendText(out, path);
    out = appendText(out, "\",\"offset\":\"");
    out = appendHex(out, offset);
    out = appendText(out, "\"");
  }
  return appendText(out, "}");
}

std::uintptr_t faultingInstruction(void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const int fd = ::open(gReportPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char* report = gReport;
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
    // The crashing thread: where it faulted, then its stack as the unwinder
    // walks it (from the handler's own frames up through the signal frame).
    p = appendText(p, ",\"thread\":");
    p = appendNumber(p, static_cast<long long>(::syscall(SYS_gettid)));
    // A fault the kernel raised (not a signal another process sent) has an address.
    if (info != nullptr && info->si_code > 0 && signal != SIGABRT) {
      p = appendText(p, ",\"fault_address\":\"");
      p = appendHex(p, reinterpret_cast<std::uintptr_t>(info->si_addr));
      p = appendText(p, "\"");
    }
    const std::uintptr_t pc = faultingInstruction(context);
    if (pc != 0) {
      p = appendText(p, ",\"fault_frame\":");
      p = appendFrame(p, pc);
    }
    const int depth = ::backtrace(gFrames, kMaxFrames);
    p = appendText(p, ",\"backtrace\":[");
    // Each frame takes at most ~420 bytes; the rest of the buffer holds the tail.
    for (int i = 0; i < depth && p < gReport + sizeof gReport - 1024; ++i) {
      if (i > 0) *p++ = ',';
      p = appendFrame(p, reinterpret_cast<std::uintptr_t>(gFrames[i]));
    }
    *p++ = ']';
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
  // backtrace() loads the unwinder on its first call, which a signal handler
  // must not do; the loaded objects are noted while that is still safe.
  ::backtrace(gFrames, 1);
  gModuleCount = 0;
  ::dl_iterate_phdr(noteModule, nullptr);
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
