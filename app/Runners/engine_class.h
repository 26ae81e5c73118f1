#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The accelerator family a runner occupies while it runs; stored and sent as
// its raw text.
enum class EngineClass { ane, gpu, videoToolbox, cpu };

std::string_view rawValue(EngineClass engine);
// Exactly the four raw values; anything else (case included) is nothing.
std::optional<EngineClass> engineClassFromRaw(std::string_view raw);
// How many tasks may hold the engine at once.
int engineCapacity(EngineClass engine);

}  // namespace tolvane
