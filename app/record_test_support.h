// Helpers shared by the record tests: the keys of an encoded object in order,
// and the key path of the error a decode throws.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/json/strict_json.h"

namespace tolvane::record_test {

inline std::vector<std::string> keysOf(const json::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The path of the JsonError that `decode` throws, or "<decoded>" when it succeeds.
inline std::string errorPath(const std::function<void()>& decode) {
  try {
    decode();
  } catch (const json::JsonError& e) {
    return e.path();
  }
  return "<decoded>";
}

}  // namespace tolvane::record_test
