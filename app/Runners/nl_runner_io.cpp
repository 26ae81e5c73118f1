#include "app/Runners/nl_runner_io.h"

#include <optional>

#include "app/Execution/sealed_inline_input.h"
#include "app/Runners/runner_error.h"
#include "platform/json/strict_json.h"
#include "platform/language/english_words.h"

namespace tolvane::NLRunnerIO {

std::vector<std::string> texts(const TaskAssignment& task) {
  if (!task.inlineInputJSON) throw RunnerError::executionFailed("No JSON input found");
  const json::Json parsed = json::parse(*task.inlineInputJSON);
  // A bare value as the whole document is not a JSON text the reader takes.
  if (!parsed.is_object() && !parsed.is_array())
    throw json::JsonError(json::JsonError::Kind::syntax, "", "the top-level value must be an object or an array");
  if (!parsed.is_object()) throw RunnerError::executionFailed("No JSON input found");
  const json::Json& object = sealed::payloadObjectOr(parsed);

  std::optional<std::vector<std::string>> list = sealed::stringArray(sealed::member(object, "texts"));
  if (!list) list = sealed::stringArray(sealed::member(object, "inputs"));
  if (list) {
    std::erase_if(*list, [](const std::string& t) { return t.empty(); });
    if (!list->empty()) return *list;
  }
  const std::optional<std::string> single = sealed::firstString(object, {"text", "input"});
  if (single && !single->empty()) return {*single};
  throw RunnerError::executionFailed("input 'text' (or 'texts') is empty");
}

std::size_t tokenCount(const std::string& text) { return language::englishWords(text).size(); }

std::string serialize(const json::Json& object) {
  // The document keeps its insertion order; a sorted copy writes the keys in
  // ascending order at every level. Bad UTF-8 is replaced, not refused.
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  const nlohmann::json sorted = nlohmann::json::parse(object.dump(-1, ' ', false, replace));
  return sorted.dump(-1, ' ', false, replace);
}

}  // namespace tolvane::NLRunnerIO
