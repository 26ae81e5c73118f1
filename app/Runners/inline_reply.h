// The reply JSON of a job decoded as `Response`, with the kind's malformed
// case for no data or bytes that do not decode.
#pragma once

#include <cstddef>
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

// The same for a reply of at most `maxBytes` that must also pass the
// response's own validate(); empty counts as no data.
template <class Response, class Case>
Response decodeValidatedReply(const std::string& reply, std::size_t maxBytes, Case malformed) {
  if (reply.empty() || reply.size() > maxBytes) contracts::raise(malformed);
  try {
    Response response = Response::fromJson(json::parse(reply));
    response.validate();
    return response;
  } catch (const std::exception&) {
    contracts::raise(malformed);
  }
}

}  // namespace tolvane
