#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log_level.h"

namespace tolvane::log {

// One message as written by this process.
struct Entry {
  std::chrono::system_clock::time_point time;
  int pid = 0;
  Level level = Level::info;
  std::string subsystem;
  std::string category;
  std::string message;
};

struct Options {
  // Log file (rotated at 5 MiB, 3 files kept); empty for none. Its folder is
  // created 0700.
  std::filesystem::path file;
  bool toStderr = true;
  Level minimum = Level::info;
  // How many recent messages the process keeps for `recentEntries`.
  std::size_t memoryCapacity = 5000;
};

// Sets where every logger writes, for loggers made before and after. Until
// it is called, messages of level info and above go to stderr and memory.
// Throws std::system_error when the log folder or file cannot be created.
void configure(const Options& options);

// "$XDG_STATE_HOME/tolvane/logs/<name>.log", with XDG_STATE_HOME defaulting
// to "$HOME/.local/state".
std::filesystem::path defaultLogFile(std::string_view processName);

// A program's own log: every logger writes to the rotating default file of
// `processName` and not to standard error. Answers why there is no log file
// (the messages then stay in memory only), or nothing.
std::optional<std::string> logToDefaultFile(std::string_view processName);

// This process's messages of `subsystem` written at or after `since`, oldest
// first; at most `limit` of them (the oldest ones when there are more).
std::vector<Entry> recentEntries(std::chrono::system_clock::time_point since, std::string_view subsystem,
                                 std::size_t limit);

// The fixed line of the log files and stderr:
// "2026-01-01T00:00:00.123Z 4242 error ai.tolvane.app scratch: message".
std::string formatLine(const Entry& entry);

}  // namespace tolvane::log
