// The state of one run of the portable runner IPC contract: the start
// envelope, the controls sent and acknowledged, event and log tallies, the
// last sequence and timestamp, and whether the run was accepted, finished or
// asked to cancel or drain. Each step is checked against the start
// envelope's negotiated limits; a violation leaves the state unchanged.
// Not thread-safe: one owner drives one run.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/Security/runner_ipc_messages.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

class PortableRunnerIPCViolation : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kRunnerIPCViolation;
  enum class Kind {
    inconsistentStart,   // the start envelope's records disagree with each other
    envelopeTooLarge,
    payloadTooLarge,
    deadlineInvalid,     // deadline not after issue, or beyond the runtime limit
    wrongRun,            // a message for another run identity
    notAccepted,
    alreadyAccepted,
    afterTerminal,
    sequenceNotIncreasing,
    timestampBackwards,
    pastDeadline,
    eventTooLarge,
    totalEventBytesExceeded,
    tooManyEvents,
    tooManyLogEvents,
    logEventTooLarge,
    resultTooLarge,
    duplicateControl,
    unknownControl,
    controlAlreadyAcknowledged,
  };

  PortableRunnerIPCViolation(Kind kind, const std::string& detail);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

std::string_view toString(PortableRunnerIPCViolation::Kind kind) noexcept;

class PortableRunnerIPCLifecycleValidator {
 public:
  // Checks that the start envelope is self-consistent (the runner build,
  // operation, implementation, input and output contracts agree across its
  // records; the payload fits its limit; the deadline lies after the issue
  // time and within the runtime limit) and that `encodedBytes` of the
  // envelope fit the envelope limit. Throws PortableRunnerIPCViolation.
  PortableRunnerIPCLifecycleValidator(PortableRunnerIPCStartEnvelope start, std::int64_t encodedBytes);

  // The runner took the run at `timestampMs`.
  void accept(std::int64_t timestampMs);
  // One event (a log line when `isLog`), numbered by `sequence`.
  void recordEvent(std::int64_t sequence, std::int64_t timestampMs, std::int64_t bytes, bool isLog);
  // The host sends a control: same run, a control sequence not used before.
  void recordControl(const PortableRunnerIPCControlEnvelope& control, std::int64_t encodedBytes);
  // The runner acknowledged the control with `controlSequence`.
  void acknowledgeControl(std::int64_t controlSequence);
  // The run's terminal message with a result of `resultBytes`.
  void recordTerminal(std::int64_t sequence, std::int64_t timestampMs, std::int64_t resultBytes);

  const PortableRunnerIPCStartEnvelope& start() const noexcept { return start_; }
  const std::map<std::int64_t, PortableRunnerIPCControlEnvelope>& controls() const noexcept { return controls_; }
  const std::set<std::int64_t>& acknowledgedControls() const noexcept { return acknowledgedControls_; }
  std::int64_t lastSequence() const noexcept { return lastSequence_; }
  std::int64_t lastTimestamp() const noexcept { return lastTimestamp_; }
  std::int64_t eventBytes() const noexcept { return eventBytes_; }
  std::int64_t eventCount() const noexcept { return eventCount_; }
  std::int64_t logCount() const noexcept { return logCount_; }
  bool accepted() const noexcept { return accepted_; }
  bool terminalSeen() const noexcept { return terminalSeen_; }
  bool cancelRequested() const noexcept { return cancelRequested_; }
  bool drainRequested() const noexcept { return drainRequested_; }

 private:
  const PortableRunnerIPCLimits& limits() const noexcept { return start_.negotiation.limits; }
  void requireRunning() const;
  void requireOrderedStep(std::int64_t sequence, std::int64_t timestampMs) const;

  PortableRunnerIPCStartEnvelope start_;
  std::map<std::int64_t, PortableRunnerIPCControlEnvelope> controls_;
  std::set<std::int64_t> acknowledgedControls_;
  std::int64_t lastSequence_ = 0;
  std::int64_t lastTimestamp_ = 0;
  std::int64_t eventBytes_ = 0;
  std::int64_t eventCount_ = 0;
  std::int64_t logCount_ = 0;
  bool accepted_ = false;
  bool terminalSeen_ = false;
  bool cancelRequested_ = false;
  bool drainRequested_ = false;
};

}  // namespace tolvane
