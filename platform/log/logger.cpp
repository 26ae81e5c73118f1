/*
 * Keeps one channel for each pair of subsystem and category in a process-wide map, and makes each
 * Logger a light handle on one of them. Constructing a Logger looks its pair up through
 * channelFor, which builds the channel around the shared sink on first use. From then on a message
 * goes straight to the channel's spdlog logger, without the map or its mutex. setMinimumLevel
 * updates the channels that exist and leaves the level behind for those made later.
 */
#include "platform/log/logger.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

#include "platform/log/log_channels.h"

namespace tolvane::log {

namespace detail {

struct Channel {
  std::string subsystem;
  std::string category;
  std::shared_ptr<spdlog::logger> logger;
};

namespace {

std::atomic<int> minimumLevel{static_cast<int>(Level::info)};

struct Registry {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Channel>, std::less<>> channels;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: loggers may outlive static destructors
  return *instance;
}

// Subsystem and category are single words on the line.
std::string word(std::string_view text) {
  // "xpc authentication" becomes "xpc_authentication", and empty text becomes "-", so the line
  // keeps its number of words. The lambda takes unsigned char because std::isspace is undefined
  // for negative values.
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](unsigned char c) { return std::isspace(c) != 0; }, '_');
  return out.empty() ? std::string("-") : out;
}

}  // namespace

spdlog::level::level_enum toSpdlog(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    // spdlog has no notice level, so warn carries it; fromSpdlog turns warn back into notice and
    // must stay the inverse of this table.
    case Level::notice: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::fault: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

Level fromSpdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::notice;
    case spdlog::level::err: return Level::error;
    default: return Level::fault;
  }
}

void setMinimumLevel(Level level) {
  Registry& reg = registry();
  // Held over both the store and the loop, so a channel being made at the same time gets the new
  // level one way or the other.
  std::lock_guard lock(reg.mutex);
  minimumLevel = static_cast<int>(level);
  for (auto& [key, channel] : reg.channels) channel->logger->set_level(toSpdlog(level));
}

std::shared_ptr<Channel> channelFor(std::string_view subsystem, std::string_view category) {
  Registry& reg = registry();
  // The key uses the cleaned words, so "a b" and "a_b" share one channel.
  std::pair<std::string, std::string> key{word(subsystem), word(category)};
  std::lock_guard lock(reg.mutex);
  auto found = reg.channels.find(key);
  if (found != reg.channels.end()) return found->second;
  auto channel = std::make_shared<Channel>();
  channel->subsystem = key.first;
  channel->category = key.second;
  channel->logger = std::make_shared<spdlog::logger>(key.first + " " + key.second, sharedSink());
  channel->logger->set_level(toSpdlog(static_cast<Level>(minimumLevel.load())));
  // Trace is the lowest level, so each message that passes the level check is flushed at once and
  // can be read back from the file.
  channel->logger->flush_on(spdlog::level::trace);
  reg.channels.emplace(std::move(key), channel);
  return channel;
}

}  // namespace detail

std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "notice";
    case Level::error: return "error";
    case Level::fault: return "fault";
  }
  return "info";
}

Logger::Logger(std::string_view subsystem, std::string_view category)
    : channel_(detail::channelFor(subsystem, category)) {}

const std::string& Logger::subsystem() const { return channel_->subsystem; }
const std::string& Logger::category() const { return channel_->category; }

bool Logger::enabled(Level level) const { return channel_->logger->should_log(detail::toSpdlog(level)); }

void Logger::write(Level level, std::string_view message) const {
  // Handed over as finished text, not as a format string, so braces in the message stay as they
  // are.
  channel_->logger->log(detail::toSpdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace tolvane::log
