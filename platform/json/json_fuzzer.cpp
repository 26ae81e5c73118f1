// Fuzzes the strict JSON reader and writer and the base64 decoders: any text
// either parses or fails with JsonError, an accepted document re-encodes to
// text that parses to the same value, and a decoded base64 text re-encodes to
// itself (the decoders accept canonical text only).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/base64.h"
#include "platform/json/strict_json.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const json::Json value = json::parse(text);
    const std::string again = json::dump(value);
    if (json::parse(again) != value) std::abort();
    if (value.is_object()) {
      // The object readers over whatever members the document has.
      for (const auto& [key, member] : value.items()) {
        try {
          json::asInt<std::int64_t>(member, key);
        } catch (const json::JsonError&) {
        }
        try {
          json::asDouble(member, key);
        } catch (const json::JsonError&) {
        }
        try {
          json::asString(member, key);
        } catch (const json::JsonError&) {
        }
      }
    }
  } catch (const json::JsonError&) {
  }
  if (const auto bytes = json::base64Decode(text)) {
    if (json::base64Encode(*bytes) != text) std::abort();
  }
  if (const auto bytes = json::base64UrlDecode(text)) {
    if (json::base64UrlEncode(*bytes) != text) std::abort();
  }
  return 0;
}
