// Shape checks of the list-style result documents that the embedding and
// rerank workers write: {"object":"list","model":..,<list>:[..],"usage":{..}}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/strict_json.h"

namespace tolvane::result_document {

// The fields the embedding and rerank responses share, with their JSON form.
struct MeteredResult {
  std::string taskID;
  std::string inlineResultJSON;
  double durationSeconds = 0;
  std::string engineUsed;
  std::int64_t tokenCount = 0;
  std::optional<bool> residentHit;

  // Task id and engine not empty, result non-empty within `resultMaxBytes`,
  // duration finite and non-negative, token count not negative.
  bool hasValidFields(std::size_t resultMaxBytes) const;
  json::Json toJson() const;
  static MeteredResult fromJson(const json::Json& object);

  friend bool operator==(const MeteredResult&, const MeteredResult&) = default;
};

bool hasString(const json::Json& object, std::string_view key, std::string_view expected);
// "index" is an integer equal to `index`.
bool hasIndex(const json::Json& object, std::size_t index);
// The document is an object with "object":"list", "model" equal to `modelID`
// and `listKey` a list of `count` entries; returns that list.
const json::Json* listHeader(const json::Json& doc, std::string_view modelID, std::string_view listKey,
                             std::size_t count);
// "usage" holds integer "prompt_tokens" and "total_tokens", both `tokens`.
bool hasUsage(const json::Json& doc, std::int64_t tokens);

}  // namespace tolvane::result_document
