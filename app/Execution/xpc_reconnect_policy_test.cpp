/*
 * Checks the retry decision on errors built by hand, without a connection: the listed codes, near
 * misses in code, domain and type, and how deep the search goes.
 */
#include "app/Execution/xpc_reconnect_policy.h"

#include <gtest/gtest.h>

#include "platform/xpc/ipc_error.h"

namespace tolvane {
namespace xpc_reconnect_policy_test {

using xpc::IpcError;

// `depth` wrappers of another domain around `inner`.
IpcError nested(const IpcError& inner, int depth) {
  auto current = std::make_shared<const IpcError>(inner);
  for (int i = 0; i < depth; ++i) {
    current = std::make_shared<const IpcError>("tolvane.runner", 1, "wrapped", current);
  }
  return *current;
}

TEST(XPCReconnectPolicyTest, RetriesTransportFailuresOnTheFirstAttemptOnly) {
  for (int code : {4097, 4099, 4101}) {
    IpcError error(xpc::kCocoaErrorDomain, code, "transport");
    EXPECT_TRUE(XPCReconnectPolicy::shouldRetry(error, 1)) << code;
    EXPECT_FALSE(XPCReconnectPolicy::shouldRetry(error, 2)) << code;
  }
}

TEST(XPCReconnectPolicyTest, OtherErrorsAreNotRetried) {
  // 4098 lies between two listed codes, so a range check in place of the list would fail here.
  EXPECT_FALSE(XPCReconnectPolicy::shouldRetry(IpcError(xpc::kCocoaErrorDomain, 4098, "other"), 1));
  EXPECT_FALSE(XPCReconnectPolicy::shouldRetry(IpcError("tolvane.compute", 4099, "same code, other domain"), 1));
  EXPECT_FALSE(XPCReconnectPolicy::shouldRetry(std::runtime_error("plain"), 1));
}

TEST(XPCReconnectPolicyTest, FollowsUnderlyingErrorsThreeLevelsDeep) {
  const IpcError transport = IpcError::invalidated();
  EXPECT_TRUE(XPCReconnectPolicy::shouldRetry(nested(transport, 1), 1));
  EXPECT_TRUE(XPCReconnectPolicy::shouldRetry(nested(transport, 3), 1));
  // Four wrappers put the transport error at depth 4, one past the last level examined.
  EXPECT_FALSE(XPCReconnectPolicy::shouldRetry(nested(transport, 4), 1));
}

}  // namespace xpc_reconnect_policy_test
}  // namespace tolvane
