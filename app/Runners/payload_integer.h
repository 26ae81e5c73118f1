// How the generation runners read a whole-number option of a job's payload:
// whole numbers as they are, finite fractions truncated toward zero, decimal
// strings (an optional sign, digits only) parsed; anything else, a missing
// key or an overflow counts as absent.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/json/strict_json.h"

namespace tolvane {

std::optional<std::int64_t> payloadInteger(const json::Json& payload, const char* key);

}  // namespace tolvane
