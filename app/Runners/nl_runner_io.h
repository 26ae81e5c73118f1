// The texts of a natural-language assignment's inline input, read by the
// natural-language runners for all three analyses, their word count and the
// result document's text.
#pragma once

#include <string>
#include <vector>

#include "app/task_assignment.h"
#include "platform/json/strict_json.h"

namespace tolvane::NLRunnerIO {

// The inline JSON must be an object (a parse error passes on unchanged; no
// input or another value is "No JSON input found"); a "payload" object
// replaces it. Then the first of: "texts" or else "inputs" as an array of
// texts only, its empty entries dropped, when one is left; "text" or else
// "input" as one non-empty text. Nothing left: "input 'text' (or 'texts') is
// empty". Both failures are RunnerError::executionFailed.
std::vector<std::string> texts(const TaskAssignment& task);
// The word tokens of a text (letters, numbers, ideographs; not spaces or
// punctuation).
std::size_t tokenCount(const std::string& text);
// The JSON text of a result document, its keys sorted at every level.
std::string serialize(const json::Json& object);

}  // namespace tolvane::NLRunnerIO
