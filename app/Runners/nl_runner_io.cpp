#include "app/Runners/nl_runner_io.h"

#include <optional>

#include "app/Runners/runner_error.h"
#include "platform/json/strict_json.h"
#include "platform/language/english_words.h"

namespace tolvane::NLRunnerIO {
namespace {

std::optional<std::vector<std::string>> textArray(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const json::Json& element : *it) {
    if (!element.is_string()) return std::nullopt;
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::optional<std::string> text(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::vector<std::string> texts(const TaskAssignment& task) {
  if (!task.inlineInputJSON) throw RunnerError::executionFailed("No JSON input found");
  const json::Json parsed = json::parse(*task.inlineInputJSON);
  // A bare value as the whole document is not a JSON text the reader takes.
  if (!parsed.is_object() && !parsed.is_array())
    throw json::JsonError(json::JsonError::Kind::syntax, "", "the top-level value must be an object or an array");
  if (!parsed.is_object()) throw RunnerError::executionFailed("No JSON input found");
  const auto payload = parsed.find("payload");
  const json::Json& object = payload != parsed.end() && payload->is_object() ? *payload : parsed;

  std::optional<std::vector<std::string>> list = textArray(object, "texts");
  if (!list) list = textArray(object, "inputs");
  if (list) {
    std::erase_if(*list, [](const std::string& t) { return t.empty(); });
    if (!list->empty()) return *list;
  }
  std::optional<std::string> single = text(object, "text");
  if (!single) single = text(object, "input");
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
