// The documents' result JSON as the platform serializer writes it with
// sorted keys: compact, the keys of every object in ascending order, "/"
// escaped as "\/".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tolvane::documents {

inline std::string platformJSON(const nlohmann::json& value) {
  const std::string compact = value.dump();
  std::string out;
  out.reserve(compact.size());
  for (const char c : compact) {
    // Outside strings JSON text has no "/", so every one is inside a string.
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tolvane::documents
