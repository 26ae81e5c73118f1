#pragma once

#include <string>
#include <string_view>

#include "platform/defaults/defaults_value.h"

namespace tolvane::defaults {

// The stored document: one JSON object of key -> value. Booleans, integers,
// floating-point numbers (always written with a fraction or exponent),
// strings, arrays and dictionaries are plain JSON; the other kinds are
// one-key objects: {"$data": "<base64>"}, {"$date": <seconds since
// 1970-01-01T00:00:00Z>}, and {"$dict": {...}} for a dictionary whose only
// key begins with "$".
std::string encodeDocument(const Dictionary& values);

// Throws std::runtime_error (json::JsonError for malformed JSON) when the
// text is not such a document.
Dictionary decodeDocument(std::string_view text);

}  // namespace tolvane::defaults
