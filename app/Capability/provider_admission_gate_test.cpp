/*
 * Tests how reservations exclude or join one another and how they are released, along with two
 * neighbours: the sign-in message chosen when a connection closes, and the clamping of handoff
 * times. The gate tests depend on call order, since a reservation stays pending until it is ended
 * or invalidated.
 */
#include "app/Capability/provider_admission_gate.h"

#include <gtest/gtest.h>

#include "app/Capability/provider_authentication.h"
#include "app/Capability/provider_handoff_timing.h"

namespace tolvane {
namespace provider_admission_gate_test {

TEST(ProviderAdmissionGateTest, PlainWorkIsOneAtATime) {
  ProviderAdmissionGate gate;
  auto first = gate.begin("a", false, std::nullopt, 8);
  ASSERT_TRUE(first);
  // Refused although the engine is not busy, because the reservation for "a" is still pending.
  EXPECT_FALSE(gate.begin("b", false, std::nullopt, 8));
  gate.end(*first);
  EXPECT_FALSE(gate.begin("b", true, std::nullopt, 8)) << "busy refuses plain work";
  EXPECT_TRUE(gate.begin("b", false, std::nullopt, 8));
}

TEST(ProviderAdmissionGateTest, ChatRowsJoinOneBatchUpToRoom) {
  ProviderAdmissionGate gate;
  EXPECT_TRUE(gate.begin("a", true, "model-x", 2)) << "busy is not consulted for batch joins";
  EXPECT_TRUE(gate.begin("b", false, "model-x", 2));
  // Three refusals for different reasons: the batch already holds 2 of 2, then another key, then
  // no key. The last two offer room for 8, so room cannot be the cause.
  EXPECT_FALSE(gate.begin("c", false, "model-x", 2));
  EXPECT_FALSE(gate.begin("d", false, "model-y", 8));
  EXPECT_FALSE(gate.begin("e", false, std::nullopt, 8));
  gate.invalidate("a");
  gate.invalidate("b");
  EXPECT_TRUE(gate.pending().empty());
  EXPECT_FALSE(gate.begin("f", false, "model-x", 0)) << "room 0 refuses even an empty gate";
}

// Both reservations share task and key and differ in their token alone, which is what end() has to
// match on.
TEST(ProviderAdmissionGateTest, EndRemovesOnlyTheEqualReservation) {
  ProviderAdmissionGate gate;
  auto first = gate.begin("a", false, "k", 4);
  auto second = gate.begin("a", false, "k", 4);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->token, second->token);
  gate.end(*first);
  ASSERT_EQ(gate.pending().size(), 1u);
  EXPECT_EQ(gate.pending()[0], *second);
}

TEST(ProviderAuthenticationTest, SignInMessageRows) {
  auto bytes = [](const std::string& s) { return std::optional<std::vector<std::uint8_t>>(std::in_place, s.begin(), s.end()); };
  const std::string removed = "This computer was removed from your account. Sign in again to reconnect it.";
  const std::string again = "Sign in again to reconnect this computer.";
  struct Row {
    int code;
    std::optional<std::vector<std::uint8_t>> reason;
    std::optional<int> status;
    std::optional<std::string> expected;
  };
  // A removal reason counts only with close code 1008: with code 1000 and status 401 the general
  // message is expected. The bytes 0xff 0xfe are not valid UTF-8, so that row rests on its status.
  // Code 1006 without a reason, with status 500 or none, gives no message.
  const Row rows[] = {
      {1008, bytes("device_removed"), std::nullopt, removed},
      {1008, bytes("device removed from account"), 500, removed},
      {1008, bytes("other"), 403, again},
      {1000, bytes("device_removed"), 401, again},
      {1008, std::vector<std::uint8_t>{0xff, 0xfe}, 401, again},
      {1008, bytes("device_removed"), std::nullopt, removed},
      {1006, std::nullopt, 500, std::nullopt},
      {1006, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ProviderAuthentication::signInMessage(row.code, row.reason, row.status), row.expected);
  }
}

// Nanoseconds go in and whole milliseconds come out: 2,500,000 ns is cut to 2. An end before its
// start gives 0, and 100,000 s is capped at 86,400,000 ms, which is 24 hours.
TEST(ProviderHandoffTimingTest, ClampsPhases) {
  EXPECT_EQ(ProviderHandoffTiming::clampedMilliseconds(1'000'000, 3'500'000), 2);
  EXPECT_EQ(ProviderHandoffTiming::clampedMilliseconds(5, 4), 0);
  EXPECT_EQ(ProviderHandoffTiming::clampedMilliseconds(0, 100'000ull * 1'000'000'000ull), 86'400'000);
}

}  // namespace provider_admission_gate_test
}  // namespace tolvane
