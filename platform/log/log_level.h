#pragma once

#include <string_view>

namespace tolvane::log {

// The levels of the unified log, least to most severe.
enum class Level { debug, info, notice, error, fault };

// "debug", "info", "notice", "error", "fault": the level word of a log line.
std::string_view levelName(Level level);

}  // namespace tolvane::log
