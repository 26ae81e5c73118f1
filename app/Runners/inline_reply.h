// The reply of a kind whose result travels inside the reply JSON: decoded as
// `Response`, and the kind's malformed case for no data or bytes that do not
// decode.
#pragma once

#include <optional>
#include <string>

#include "app/Execution/contract_conventions.h"
#include "platform/json/strict_json.h"

namespace tolvane {

template <class Response, class Case>
Response decodeInlineReply(const std::optional<std::string>& reply, Case malformed) {
  if (!reply) contracts::raise(malformed);
  try {
    return Response::fromJson(json::parse(*reply));
  } catch (const std::exception&) {
    contracts::raise(malformed);
  }
}

}  // namespace tolvane
