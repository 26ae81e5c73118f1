/*
 * Tests the browser sign-up state against a real defaults file in a temporary directory and a
 * virtual clock, so a value's age is set exactly instead of waited for. The tests get a value from
 * begin(), or write the stored keys themselves, and hand it to consume(). Several also check that
 * both keys are gone afterwards, because a refusal must use up the value just as a success does.
 */
#include "app/Security/mac_handoff_state.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace mac_handoff_state_test {

using std::chrono::seconds;

class MacHandoffStateTest : public ::testing::Test {
 protected:
  // Order matters: the defaults file lies in this directory and the handoff object keeps a
  // reference to the defaults, so each is built before its user and destroyed after it.
  testing::TempDir dir_{"handoff"};
  defaults::Defaults defaults_{dir_ / "defaults.json"};
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  MacHandoffState handoff_{defaults_, clock_};

  bool keysAbsent() const {
    return !defaults_.object(MacHandoffState::kStateKey) && !defaults_.object(MacHandoffState::kIssuedAtKey);
  }
};

TEST_F(MacHandoffStateTest, IssuesUrlSafeValuesOf43Characters) {
  const std::string state = handoff_.begin();
  // 32 bytes are 256 bits; at 6 bits a character that takes 43, with no "=" padding.
  ASSERT_EQ(state.size(), 43u);
  for (char c : state) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  EXPECT_EQ(defaults_.string(MacHandoffState::kStateKey), state);
  EXPECT_DOUBLE_EQ(defaults_.doubleValue(MacHandoffState::kIssuedAtKey),
                   std::chrono::duration<double>(clock_->wallNow().time_since_epoch()).count());
  EXPECT_NE(handoff_.begin(), state);
}

TEST_F(MacHandoffStateTest, AgeLimitIsInclusive) {
  struct Case {
    seconds age;
    bool accepted;
  };
  // The clock is not turned back between cases. Each begin() stores the current time anew, so the
  // ages do not add up.
  for (const Case& c : {Case{seconds(0), true}, Case{seconds(1799), true}, Case{seconds(1800), true},
                        Case{seconds(1801), false}, Case{seconds(86400), false}}) {
    const std::string state = handoff_.begin();
    clock_->advance(c.age);
    EXPECT_EQ(handoff_.consume(state), c.accepted) << c.age.count();
    EXPECT_TRUE(keysAbsent());
  }
}

TEST_F(MacHandoffStateTest, SingleUse) {
  const std::string first = handoff_.begin();
  const std::string second = handoff_.begin();
  EXPECT_FALSE(handoff_.consume(first));
  // The failed attempt used up the second value too.
  EXPECT_FALSE(handoff_.consume(second));

  const std::string state = handoff_.begin();
  EXPECT_TRUE(handoff_.consume(state));
  EXPECT_FALSE(handoff_.consume(state));
}

TEST_F(MacHandoffStateTest, RefusesAnythingButTheExactValue) {
  // A value without capitals would come through unchanged and be accepted, so the letter-case
  // entry sends nothing in that event.
  const auto lowered = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const std::string&)> received;
  };
  const Case cases[] = {
      {"extra character", [](const std::string& s) { return s + "A"; }},
      {"one character short", [](const std::string& s) { return s.substr(0, s.size() - 1); }},
      {"other letter case",
       [&](const std::string& s) { return lowered(s) == s ? std::optional<std::string>() : lowered(s); }},
      {"last character changed", [](std::string s) { s.back() = s.back() == 'A' ? 'B' : 'A'; return s; }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"missing", [](const std::string&) { return std::optional<std::string>(); }},
  };
  for (const Case& c : cases) {
    const std::string state = handoff_.begin();
    // Owns the text that the string_view passed to consume() points into, so it has to outlive
    // that call.
    const auto received = c.received(state);
    EXPECT_FALSE(handoff_.consume(received ? std::optional<std::string_view>(*received) : std::nullopt)) << c.name;
    EXPECT_TRUE(keysAbsent()) << c.name;
  }
}

TEST_F(MacHandoffStateTest, NothingStoredIsRefusedAndStaysAbsent) {
  EXPECT_FALSE(handoff_.consume("anything"));
  EXPECT_TRUE(keysAbsent());
}

TEST_F(MacHandoffStateTest, StoredStateWithoutIssueTimeIsRefused) {
  defaults_.set(MacHandoffState::kStateKey, "abc");
  EXPECT_FALSE(handoff_.consume("abc"));
  // The refused attempt removed the state, so it is written again.
  defaults_.set(MacHandoffState::kStateKey, "abc");
  defaults_.set(MacHandoffState::kIssuedAtKey, -5.0);
  EXPECT_FALSE(handoff_.consume("abc"));
}

TEST_F(MacHandoffStateTest, IssueTimeInTheFutureIsRefused) {
  // The clock was set back after issuing: the stored time now lies ahead.
  const std::string state = handoff_.begin();
  // The age becomes -60 s, which an upper limit of 1800 s alone would let through.
  clock_->setWallTime(clock_->wallNow() - seconds(60));
  EXPECT_FALSE(handoff_.consume(state));
  EXPECT_TRUE(keysAbsent());
}

}  // namespace mac_handoff_state_test
}  // namespace tolvane
