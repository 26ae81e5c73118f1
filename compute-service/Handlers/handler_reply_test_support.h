// What the job methods' tests through the service binary share in reading a
// reply.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {

// The reply's record: its first blob decoded as Response (throws when the
// reply has no blob).
template <class Response>
Response replyRecord(const xpc::Message& answer) {
  const auto& blob = answer.blobs.at(0);
  return Response::fromJson(json::parse(std::string(blob.begin(), blob.end())));
}

// The sealed file a reply hands back (its one fd, as long as `descriptor`
// says) opened with the task's key the way the coordinator does, into
// `opened`. Call under ASSERT_NO_FATAL_FAILURE.
inline void openSealedReplyFile(const xpc::Message& answer, const TestSealer& sealer,
                                const SealedArtifactDescriptor& descriptor, crypto::ByteView dek,
                                const std::string& taskID, std::int64_t attempt, std::string& opened) {
  ASSERT_EQ(answer.fds.size(), 1u);
  std::string sealedResult(static_cast<std::size_t>(descriptor.ciphertextBytes), '\0');
  ASSERT_EQ(::pread(answer.fds[0].get(), sealedResult.data(), sealedResult.size(), 0),
            static_cast<ssize_t>(sealedResult.size()));
  const crypto::Bytes plaintext = sealer.decryptOutput(crypto::asBytes(sealedResult), descriptor, dek, taskID, attempt);
  opened.assign(plaintext.begin(), plaintext.end());
}

}  // namespace tolvane::testing
