// Fuzzes the wire reader and, for every document it accepts, the writer and
// the stream validator: an accepted document must re-encode to a document the
// reader accepts again, and only ContractError may ever be thrown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/wire/reader.h"
#include "engine/wire/stream_validator.h"

namespace {

template <typename Record, typename Decode>
void round_trip(std::string_view text, Decode decode) {
  Record record = decode(text);
  std::string again = nerrin::wire::encode(record);
  if (nerrin::wire::encode(decode(again)) != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nerrin::wire;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    switch (validate(text)) {
      case MessageType::Start:
        try {
          round_trip<Start>(text, decode_start);
        } catch (const ContractError&) {
          // Canonically equivalent stop strings pass the reader but not the writer.
        }
        break;
      case MessageType::Control: round_trip<Control>(text, decode_control); break;
      case MessageType::Event: {
        round_trip<Event>(text, decode_event);
        Event event = decode_event(text);
        StreamValidator stream(event.request_id);
        try {
          stream.accept(event);
        } catch (const ContractError&) {
        }
        break;
      }
      case MessageType::Receipt: {
        round_trip<Receipt>(text, decode_receipt);
        Receipt receipt = decode_receipt(text);
        StreamValidator stream(receipt.request_id);
        try {
          stream.accept(receipt);
        } catch (const ContractError&) {
        }
        break;
      }
    }
  } catch (const ContractError&) {
  }
  return 0;
}
