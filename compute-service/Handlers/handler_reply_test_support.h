// What the job methods' tests through the service binary share in reading a
// reply.
#pragma once

#include <string>

#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"

namespace tolvane::testing {

// The reply's record: its first blob decoded as Response (throws when the
// reply has no blob).
template <class Response>
Response replyRecord(const xpc::Message& answer) {
  const auto& blob = answer.blobs.at(0);
  return Response::fromJson(json::parse(std::string(blob.begin(), blob.end())));
}

}  // namespace tolvane::testing
