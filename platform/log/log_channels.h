#pragma once

// Internal to the log library: the spdlog side of loggers.
#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <memory>

#include "platform/log/log_level.h"

namespace tolvane::log::detail {

spdlog::level::level_enum toSpdlog(Level level);
Level fromSpdlog(spdlog::level::level_enum level);

// The one sink every logger writes to; `configure` changes what is behind it.
std::shared_ptr<spdlog::sinks::sink> sharedSink();

// Applies to every logger, existing and future.
void setMinimumLevel(Level level);

}  // namespace tolvane::log::detail
