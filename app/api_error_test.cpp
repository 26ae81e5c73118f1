/*
 * Pins the exact user-facing text of each error kind and which bodies ErrorEnvelope::read accepts.
 */
#include "app/api_error.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace api_error_test {

TEST(APIErrorTest, DescriptionsOfEachCase) {
  EXPECT_STREQ(APIError::httpError(400, "Bad input").what(), "Bad input (HTTP 400)");
  // An empty message keeps the space before the bracket; nothing is trimmed.
  EXPECT_STREQ(APIError::httpError(502, "").what(), " (HTTP 502)");
  EXPECT_STREQ(APIError::appleSiliconRequired("Needs a newer Mac").what(), "Needs a newer Mac");
  EXPECT_STREQ(APIError::networkPolicyRejected().what(), "Tolvane refused an unapproved network destination.");
  EXPECT_STREQ(APIError::deviceRemoved().what(),
               "This computer was removed from your account. Sign in again to reconnect it.");
  EXPECT_STREQ(APIError::mfaRequired().what(),
               "This account uses two-factor authentication. Sign in at tolvane.net, then use the app link "
               "there to finish connecting this computer.");
}

TEST(ErrorEnvelopeTest, ReadsOnlyObjectsWithTextMembers) {
  auto both = ErrorEnvelope::read(R"({"error":"e","code":"c","extra":1})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->error, "e");
  EXPECT_EQ(both->code, "c");
  // A null member counts as absent, while the object itself is still read.
  auto nulls = ErrorEnvelope::read(R"({"error":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->error);
  EXPECT_FALSE(nulls->code);
  // The last two are JSON objects, but one member of the wrong type rejects the whole envelope:
  // the well-formed device_removed code beside the numeric error is lost with it.
  for (const char* unreadable : {"", "[]", "\"text\"", "<html>", R"({"error":5,"code":"device_removed"})",
                                 R"({"code":true})"})
    EXPECT_FALSE(ErrorEnvelope::read(unreadable)) << unreadable;
}

}  // namespace api_error_test
}  // namespace tolvane
