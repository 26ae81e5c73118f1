/*
 * Drives the lifecycle validator through complete runs and through refused steps, checking which
 * violation kind comes back and that the recorded state stays as it was. Fixture tests share the
 * set-up of one validator over a standard start envelope, then call its steps in run order:
 * accept, events and controls, terminal. Refusals go through a helper that turns the thrown
 * violation into a value, so tables of cases can compare kinds. The start tests at the end build
 * the validator inside that helper, because there the constructor itself is what may throw.
 */
#include "app/Security/runner_ipc_lifecycle_validator.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/Security/runner_ipc_test_support.h"

namespace tolvane {
namespace runner_ipc_lifecycle_validator_test {

using Kind = PortableRunnerIPCViolation::Kind;
using Action = PortableRunnerIPCControlAction;
namespace fixtures = runner_ipc_fixtures;

// Base time in milliseconds for the tests. A run can be accepted at kT0 itself but not at kT0 - 1,
// and an event at kT0 + 30001 is already past the deadline.
constexpr std::int64_t kT0 = 1700000000000;

// Runs one step and gives the kind of violation it threw, or nullopt when it completed. Other
// exception types are not caught, so they escape and fail the test instead of being taken for a
// violation.
std::optional<Kind> violationOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const PortableRunnerIPCViolation& e) {
    return e.kind();
  }
  return std::nullopt;
}

// GoogleTest builds a new fixture object for each test, so no run state carries over from one test
// to the next. The 4000 encoded bytes fit the envelope limit; a throw from the constructor would
// fail the test before its body runs.
class PortableRunnerIPCLifecycleValidatorTest : public ::testing::Test {
 protected:
  PortableRunnerIPCLifecycleValidator validator{fixtures::start(), 4000};
};

TEST_F(PortableRunnerIPCLifecycleValidatorTest, NormalRun) {
  validator.accept(kT0 + 10);
  validator.recordEvent(1, kT0 + 20, 100, false);
  // Shares its timestamp with the event before: time may stand still, while the sequence has to
  // rise. As a log line it counts as an event too, which gives 2 events and 1 log below.
  validator.recordEvent(2, kT0 + 20, 50, true);
  // Control sequences are numbered apart from event sequences, so 1 is free here although an event
  // has used it.
  validator.recordControl(fixtures::control(1, Action::drain), 300);
  validator.acknowledgeControl(1);
  // The terminal message takes the next number in the event sequence, here 3 after events 1 and 2,
  // and moves the last timestamp on.
  validator.recordTerminal(3, kT0 + 500, 1000);
  EXPECT_TRUE(validator.accepted());
  EXPECT_TRUE(validator.terminalSeen());
  EXPECT_TRUE(validator.drainRequested());
  EXPECT_FALSE(validator.cancelRequested());
  // 100 + 50: log bytes count towards the total, the 1000 result bytes do not.
  EXPECT_EQ(validator.eventBytes(), 150);
  EXPECT_EQ(validator.eventCount(), 2);
  EXPECT_EQ(validator.logCount(), 1);
  EXPECT_EQ(validator.lastSequence(), 3);
  EXPECT_EQ(validator.lastTimestamp(), kT0 + 500);
  EXPECT_EQ(validator.controls().size(), 1u);
  EXPECT_TRUE(validator.acknowledgedControls().contains(1));
}

TEST_F(PortableRunnerIPCLifecycleValidatorTest, StepViolationsLeaveStateUnchanged) {
  validator.accept(kT0 + 10);
  // Sets the baseline the cases run against: last sequence 5, last time kT0 + 100, 10 event bytes.
  // A step with sequence 6 at kT0 + 200 is in order, so a case using them fails only for the value
  // it changes.
  validator.recordEvent(5, kT0 + 100, 10, false);
  struct Case {
    std::string what;
    std::function<void()> step;
    Kind kind;
  };
  // Sizes sit one past their limit: 4097 against 4096 for an event, 1025 for a log line, which
  // would still fit as a plain event. A negative size is reported with the same kind as an
  // oversized one.
  const Case cases[] = {
      {"accept twice", [&] { validator.accept(kT0 + 200); }, Kind::alreadyAccepted},
      {"same sequence", [&] { validator.recordEvent(5, kT0 + 200, 1, false); }, Kind::sequenceNotIncreasing},
      {"time backwards", [&] { validator.recordEvent(6, kT0 + 99, 1, false); }, Kind::timestampBackwards},
      {"past deadline", [&] { validator.recordEvent(6, kT0 + 30001, 1, false); }, Kind::pastDeadline},
      {"event too large", [&] { validator.recordEvent(6, kT0 + 200, 4097, false); }, Kind::eventTooLarge},
      {"negative event size", [&] { validator.recordEvent(6, kT0 + 200, -1, false); }, Kind::eventTooLarge},
      {"log line too large", [&] { validator.recordEvent(6, kT0 + 200, 1025, true); }, Kind::logEventTooLarge},
      {"result too large", [&] { validator.recordTerminal(6, kT0 + 200, (1 << 18) + 1); }, Kind::resultTooLarge},
      {"unknown control ack", [&] { validator.acknowledgeControl(9); }, Kind::unknownControl},
      {"control of another run", [&] {
         auto c = fixtures::control(1, Action::cancel);
         // The fixture's control belongs to run-1; changing the run id alone is enough for
         // wrongRun.
         c.identity.runID = "run-2";
         validator.recordControl(c, 100);
       }, Kind::wrongRun},
      {"control too large", [&] { validator.recordControl(fixtures::control(1, Action::cancel), (1 << 20) + 1); },
       Kind::envelopeTooLarge},
  };
  // The cases share one validator, so a step that left a trace would also disturb the cases after
  // it. The message names the case that failed.
  for (const auto& c : cases) {
    EXPECT_EQ(violationOf(c.step), c.kind) << c.what;
    EXPECT_EQ(validator.lastSequence(), 5) << c.what;
    EXPECT_EQ(validator.eventBytes(), 10) << c.what;
    // Covers the refused terminal and the refused cancels: neither flag may be set before the
    // checks have passed.
    EXPECT_FALSE(validator.terminalSeen() || validator.cancelRequested()) << c.what;
  }
}

TEST_F(PortableRunnerIPCLifecycleValidatorTest, OrderOfTheRun) {
  EXPECT_EQ(violationOf([&] { validator.recordEvent(1, kT0 + 1, 1, false); }), Kind::notAccepted);
  EXPECT_EQ(violationOf([&] { validator.recordTerminal(1, kT0 + 1, 1); }), Kind::notAccepted);
  // A refused accept does not use up the acceptance, so the next line can still accept the same
  // run.
  EXPECT_EQ(violationOf([&] { validator.accept(kT0 - 1); }), Kind::timestampBackwards);
  validator.accept(kT0);
  // An empty result of 0 bytes is valid and ends the run like any other.
  validator.recordTerminal(1, kT0 + 1, 0);
  EXPECT_EQ(violationOf([&] { validator.recordEvent(2, kT0 + 2, 1, false); }), Kind::afterTerminal);
  EXPECT_EQ(violationOf([&] { validator.recordTerminal(2, kT0 + 2, 1); }), Kind::afterTerminal);
  // Controls can be recorded before acceptance, as the Controls test shows, but not after the
  // terminal message.
  EXPECT_EQ(violationOf([&] { validator.recordControl(fixtures::control(1, Action::cancel), 10); }), Kind::afterTerminal);
}

TEST_F(PortableRunnerIPCLifecycleValidatorTest, EventTallies) {
  validator.accept(kT0);
  // Limits: 4096 per event, 16384 in total, 8 events, 3 log events.
  for (int i = 1; i <= 4; ++i) validator.recordEvent(i, kT0 + i, 4096, false);
  // 4 * 4096 = 16384 fills the total exactly and is allowed; one more byte would make 16385.
  EXPECT_EQ(violationOf([&] { validator.recordEvent(5, kT0 + 5, 1, false); }), Kind::totalEventBytesExceeded);
  EXPECT_EQ(validator.eventBytes(), 16384);

  // The fixture's validator has spent its byte total, so the count limits need a run of their own.
  PortableRunnerIPCLifecycleValidator logs(fixtures::start(), 10);
  logs.accept(kT0);
  for (int i = 1; i <= 3; ++i) logs.recordEvent(i, kT0, 1, true);
  EXPECT_EQ(violationOf([&] { logs.recordEvent(4, kT0, 1, true); }), Kind::tooManyLogEvents);
  // Starts again at 4, the number of the refused log event, since a refusal does not consume the
  // sequence. The 3 log events count here as well: 3 + 5 = 8 reaches the event limit.
  for (int i = 4; i <= 8; ++i) logs.recordEvent(i, kT0, 1, false);
  EXPECT_EQ(violationOf([&] { logs.recordEvent(9, kT0, 1, false); }), Kind::tooManyEvents);
  EXPECT_EQ(logs.eventCount(), 8);
  EXPECT_EQ(logs.logCount(), 3);
}

TEST_F(PortableRunnerIPCLifecycleValidatorTest, Controls) {
  // Recorded without a prior accept, and starting at 2: the first control need not be number 1.
  validator.recordControl(fixtures::control(2, Action::drain), 100);
  EXPECT_EQ(violationOf([&] { validator.recordControl(fixtures::control(2, Action::cancel), 100); }), Kind::duplicateControl);
  // Number 1 was never used but lies below 2, so it is reported as out of order and not as a
  // duplicate.
  EXPECT_EQ(violationOf([&] { validator.recordControl(fixtures::control(1, Action::cancel), 100); }),
            Kind::sequenceNotIncreasing);
  EXPECT_FALSE(validator.cancelRequested());
  validator.recordControl(fixtures::control(3, Action::cancel), 100);
  // A later cancel does not clear the earlier drain request; both flags stay set.
  EXPECT_TRUE(validator.cancelRequested() && validator.drainRequested());
  // Control 3 is acknowledged while 2 is still open, so acknowledgements need not follow sending
  // order.
  validator.acknowledgeControl(3);
  EXPECT_EQ(violationOf([&] { validator.acknowledgeControl(3); }), Kind::controlAlreadyAcknowledged);
  EXPECT_EQ(validator.acknowledgedControls(), (std::set<std::int64_t>{3}));
}

TEST(PortableRunnerIPCLifecycleValidatorStartTest, RejectsInconsistentOrOversizedStart) {
  struct Case {
    std::string what;
    std::function<void(PortableRunnerIPCStartEnvelope&)> edit;
    std::int64_t encodedBytes;
    // nullopt means that the constructor has to succeed.
    std::optional<Kind> kind;
  };
  using S = PortableRunnerIPCStartEnvelope;
  const Case cases[] = {
      {"consistent", [](S&) {}, 4000, std::nullopt},
      {"canonically equal ids", [](S& s) {
         // Both spell the same word with an e-acute, once as a single code point and once as e
         // plus a combining accent. The bytes differ, yet the consistency check has to treat the
         // ids as equal.
         s.identity.operationID = "caf\xC3\xA9";
         s.artifactAttestation.operationID = "cafe\xCC\x81";
       }, 4000, std::nullopt},
      {"runner build", [](S& s) { s.artifactAttestation.runnerBuildSHA256 = "other"; }, 4000, Kind::inconsistentStart},
      {"operation", [](S& s) { s.identity.operationID = "other"; }, 4000, Kind::inconsistentStart},
      {"implementation", [](S& s) { s.identity.implementationID = "other"; }, 4000, Kind::inconsistentStart},
      {"input contract", [](S& s) { s.payload.contractID = "other"; }, 4000, Kind::inconsistentStart},
      {"input schema", [](S& s) { s.payload.schemaSHA256 = "other"; }, 4000, Kind::inconsistentStart},
      {"output contract", [](S& s) { s.resultContract.contractID = "other"; }, 4000, Kind::inconsistentStart},
      {"output schema", [](S& s) { s.resultContract.schemaSHA256 = "other"; }, 4000, Kind::inconsistentStart},
      {"envelope size", [](S&) {}, (1 << 20) + 1, Kind::envelopeTooLarge},
      {"payload size", [](S& s) { s.payload.payloadBytes = (1 << 16) + 1; }, 4000, Kind::payloadTooLarge},
      {"negative payload", [](S& s) { s.payload.payloadBytes = -1; }, 4000, Kind::payloadTooLarge},
      {"deadline before issue", [](S& s) { s.deadlineMs = s.issuedAtMs; }, 4000, Kind::deadlineInvalid},
      {"deadline beyond runtime", [](S& s) { s.deadlineMs = s.issuedAtMs + 60001; }, 4000, Kind::deadlineInvalid},
      {"deadline at runtime limit", [](S& s) { s.deadlineMs = s.issuedAtMs + 60000; }, 4000, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh envelope per case keeps one edit from leaking into the next.
    PortableRunnerIPCStartEnvelope start = fixtures::start();
    c.edit(start);
    EXPECT_EQ(violationOf([&] { PortableRunnerIPCLifecycleValidator v(start, c.encodedBytes); }), c.kind) << c.what;
  }
}

}  // namespace runner_ipc_lifecycle_validator_test
}  // namespace tolvane
