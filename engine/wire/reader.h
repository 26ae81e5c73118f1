#pragma once

#include <string_view>

#include "engine/wire/contract_error.h"
#include "engine/wire/documents.h"

namespace nerrin::wire {

// Each throws ContractError naming the first rule the text breaks.
MessageType validate(std::string_view text);
Start decode_start(std::string_view text);
Control decode_control(std::string_view text);
Event decode_event(std::string_view text);
Receipt decode_receipt(std::string_view text);

}  // namespace nerrin::wire
