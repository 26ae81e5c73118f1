#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log/log_level.h"

namespace tolvane::log {

namespace detail {
struct Channel;
}

// A value that must never reach the log in clear (tokens, keys, personal
// data): it is written as "<private>".
template <class T>
struct Private {
  const T& value;
};
template <class T>
Private<T> redacted(const T& value) {
  return Private<T>{value};
}

// One logger per (subsystem, category), e.g. ("ai.tolvane.app", "scratch").
// Cheap to copy; every logger of a pair writes through the same channel.
// Messages use fmt syntax: log.error("reaped {} dir(s)", removed).
class Logger {
 public:
  Logger(std::string_view subsystem, std::string_view category);

  const std::string& subsystem() const;
  const std::string& category() const;
  bool enabled(Level level) const;

  void write(Level level, std::string_view message) const;

  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    emit(Level::debug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    emit(Level::info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void notice(fmt::format_string<Args...> format, Args&&... args) const {
    emit(Level::notice, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    emit(Level::error, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void fault(fmt::format_string<Args...> format, Args&&... args) const {
    emit(Level::fault, format, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void emit(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled(level)) write(level, fmt::format(format, std::forward<Args>(args)...));
  }

  std::shared_ptr<detail::Channel> channel_;
};

}  // namespace tolvane::log

template <class T>
struct fmt::formatter<tolvane::log::Private<T>> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tolvane::log::Private<T>&, Context& context) const {
    return fmt::formatter<std::string_view>::format("<private>", context);
  }
};
