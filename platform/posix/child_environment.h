// The environment a forked child execs with, built before the fork. After
// fork() in a process with other threads only async-signal-safe calls are
// sound until exec: setenv allocates, and another thread may have held the
// allocator's lock at the fork (AddressSanitizer's allocator is not reset in
// the child, so such a child hangs for good). The child only fills in its own
// process id, if asked, and passes get() to execve.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::posix {

class ChildEnvironment {
 public:
  // This process's environment with `values` set: each replaces an entry of
  // the same name or is added.
  explicit ChildEnvironment(const std::map<std::string, std::string>& values = {});
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // Adds (or replaces) `name` with room for a process id that
  // fillProcessID writes in the child.
  void reserveProcessID(const std::string& name);
  // In the child, after fork: writes getpid() into the reserved entry.
  // Async-signal-safe.
  void fillProcessID() noexcept;

  // The NULL-terminated array for execve, made before the fork; valid while
  // this object lives and is not changed.
  char* const* get();

 private:
  void set(const std::string& name, std::string entry);

  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
  std::optional<std::string> processIDName_;
  char* processIDDigits_ = nullptr;  // in its entry, set by get()
};

}  // namespace tolvane::posix
