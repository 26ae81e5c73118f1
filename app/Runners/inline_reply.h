// The reply JSON of a job decoded as `Response`, with the kind's malformed
// case for no data or bytes that do not decode.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "app/Execution/contract_conventions.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"

namespace tolvane {

// `text` decoded as `Record`; text that is not JSON, or not the record, ends
// in `malformed`: a function (which must throw) or the contract's error case.
template <class Record, class Malformed>
Record decodedText(const std::string& text, Malformed&& malformed) {
  try {
    return Record::fromJson(json::parse(text));
  } catch (const std::exception&) {
    if constexpr (std::is_invocable_v<Malformed&>)
      malformed();
    else
      contracts::raise(malformed);
  }
  throw std::logic_error("malformed reply handler returned");
}

template <class Response, class Case>
Response decodeInlineReply(const std::optional<std::string>& reply, Case malformed) {
  if (!reply) contracts::raise(malformed);
  return decodedText<Response>(*reply, malformed);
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

// The same for a reply of at most `maxBytes` checked against the request it
// answers (the response's validate(request)).
template <class Response, class Request, class Case>
Response decodeReplyFor(const std::string& reply, std::size_t maxBytes, const Request& request, Case malformed) {
  if (reply.size() > maxBytes) contracts::raise(malformed);
  try {
    Response response = Response::fromJson(json::parse(reply));
    response.validate(request);
    return response;
  } catch (const std::exception&) {
    // Undecodable, not JSON inside, or failing its check.
    contracts::raise(malformed);
  }
}

// A reply with a file: blobs[0] (at most `maxBytes`) decoded as `Response`,
// and the file's handle fds[0]; anything missing or undecodable calls
// `malformed` (which must throw). The caller checks what the record says.
template <class Response>
std::pair<Response, posix::UniqueFd> decodeFileReply(xpc::Message& reply, std::size_t maxBytes,
                                                     const std::function<void()>& malformed) {
  if (reply.blobs.empty() || reply.fds.empty() || !reply.fds[0] || reply.blobs[0].size() > maxBytes) malformed();
  Response response = decodedText<Response>(std::string(reply.blobs[0].begin(), reply.blobs[0].end()), malformed);
  return {std::move(response), std::move(reply.fds[0])};
}

}  // namespace tolvane
