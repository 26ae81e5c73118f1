// How the generation runners read a whole-number option of a job's payload:
// whole numbers as they are, finite fractions truncated toward zero, decimal
// strings (an optional sign, digits only) parsed; anything else, a missing
// key or an overflow counts as absent. And the two options every pinned
// generation lane reads alike: its prompt and its seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/strict_json.h"

namespace tolvane {

std::optional<std::int64_t> payloadInteger(const json::Json& payload, const char* key);

// "prompt": a text with more than ASCII white space, else executionFailed
// ("Missing required 'prompt' string in payload").
std::string requiredPrompt(const json::Json& payload);
// "seed" when it reads as a whole number at or above 0, else a random one below 2³².
std::uint64_t payloadSeed(const json::Json& payload);

}  // namespace tolvane
