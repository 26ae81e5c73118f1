// Fuzzes the tokenizer.json reader: any document either loads or fails with
// the engine's error, and a loaded tokenizer encodes and decodes a short text
// (and its own vocabulary's first tokens) without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/json.h"
#include "engine/text/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const nerrin::Tokenizer tokenizer =
        nerrin::Tokenizer::from_json(nerrin::Json::parse(std::string_view(reinterpret_cast<const char*>(data), size)));
    for (std::string_view text : {"Hello world", " caf\xC3\xA9 \xF0\x9F\x98\x80<s>\n\t 12", ""}) {
      const std::vector<int> ids = tokenizer.encode(text, true);
      tokenizer.decode(ids, false);
      tokenizer.decode(ids, true);
      tokenizer.stable_prefix(ids, false);
    }
    tokenizer.decode({0, 1, 2, 3, -1, 1 << 30}, false);
    tokenizer.token_to_id("<s>");
  } catch (const nerrin::Error&) {
  }
  return 0;
}
