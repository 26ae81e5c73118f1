// How the generation runners read a whole-number option of a job's payload:
// whole numbers as they are, finite fractions truncated toward zero, decimal
// strings (an optional sign, digits only) parsed; anything else, a missing
// key or an overflow counts as absent. And what every pinned generation
// lane reads alike: its prompt, its seed and its request's size and steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Runners/model_request.h"
#include "platform/json/strict_json.h"

namespace tolvane {

std::optional<std::int64_t> payloadInteger(const json::Json& payload, const char* key);

// "prompt": a text with more than ASCII white space, else executionFailed
// ("Missing required 'prompt' string in payload").
std::string requiredPrompt(const json::Json& payload);
// "seed" when it reads as a whole number at or above 0, else a random one below 2³².
std::uint64_t payloadSeed(const json::Json& payload);

// A lane's own defaults for the options its payload may leave out.
struct GenerationDefaults {
  std::int64_t width = 0, height = 0, steps = 0;
};
// A generation request (modelRequest) for the lane's model and runtime: the
// prompt, the seed, "width", "height" and "steps" (else the lane's
// defaults), then the lane's own fields set by `rest`.
template <class Request, class Rest>
Request generationRequest(const json::Json& payload, const std::string& taskID, std::string_view modelID,
                          std::string_view runtimeID, const std::string& signedManifestJSON,
                          GenerationDefaults defaults, Rest&& rest) {
  return modelRequest<Request>(taskID, std::string(modelID), signedManifestJSON, [&](Request& r) {
    r.runtimeID = std::string(runtimeID);
    r.prompt = requiredPrompt(payload);
    r.seed = payloadSeed(payload);
    r.width = payloadInteger(payload, "width").value_or(defaults.width);
    r.height = payloadInteger(payload, "height").value_or(defaults.height);
    r.steps = payloadInteger(payload, "steps").value_or(defaults.steps);
    rest(r);
  });
}

}  // namespace tolvane
