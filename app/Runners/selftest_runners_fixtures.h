// Public fixtures and result checks of "--selftest-runners". Pure functions
// over a result's parsed inline JSON: no state, no I/O, nothing thrown.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolvane::RunnerSelfTestFixtures {

// The tabular fixture: "x,y,label", 60 "alpha" rows then 60 "beta" rows from a
// fixed 64-bit LCG (seed 42), numbers in their shortest round-trip form.
std::string syntheticCSV();

// The chat completion answers "ready" for `modelId` on `expectedEngine`; the
// failure text otherwise.
std::optional<std::string> readyAnswerFailure(const nlohmann::json& result, std::string_view modelId,
                                              std::string_view expectedEngine);

// A speech result's "text" has the reference's words, in order; case,
// punctuation and spacing never matter. Both texts are at most 16384 bytes.
bool isExpectedTranscript(const nlohmann::json& result, std::string_view reference);

// A cached OCR answer: the in-house engine's evidence when `expectNerrin`,
// else the array library's; a "vlm.result" for `modelId` with a non-blank
// answer; metering of one image with input and output tokens.
bool isCachedVisionResult(const nlohmann::json& result, std::string_view modelId, std::string_view engine,
                          const std::optional<std::map<std::string, double>>& metering, bool expectNerrin);

// The public rerank fixture: a query, three documents (the relevant one is
// index 1) and the model.
nlohmann::json rerankPayload();
// The rerank result's failure text, none when it passes. `pairs` and
// `tokens` are the metering's "pairs" and "tokens_in".
std::optional<std::string> rerankFailure(const nlohmann::json& result, std::string_view engine,
                                         std::optional<double> pairs, std::optional<double> tokens);

// The four input texts of the public embedding fixture.
nlohmann::json embeddingInput();

// The detail a passing line carries (may be empty).
std::string summarize(const nlohmann::json& result);

}  // namespace tolvane::RunnerSelfTestFixtures
