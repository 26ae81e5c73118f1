/*
 * Checks that the messages of one run keep to the order, times and sizes its start envelope
 * allows. The constructor validates the envelope, accept opens the run, events follow, and one
 * terminal message closes it. Events and the terminal message share a rising sequence, and
 * together with acceptance they share a clock that may not go back; controls have a sequence of
 * their own. A broken rule throws PortableRunnerIPCViolation, and each method makes its checks
 * before it changes state, so a refused message leaves the validator as it was.
 */
#include "app/Security/runner_ipc_lifecycle_validator.h"

#include "app/Security/runner_ipc_text.h"

namespace tolvane {

using Kind = PortableRunnerIPCViolation::Kind;

namespace {

[[noreturn]] void fail(Kind kind, const std::string& detail = {}) { throw PortableRunnerIPCViolation(kind, detail); }

// The texts are compared in canonical form, not byte by byte; what names the field in the error,
// as in "operation id differs".
void requireSame(std::string_view a, std::string_view b, const char* what) {
  if (!runner_ipc::canonicallyEqual(a, b)) fail(Kind::inconsistentStart, std::string(what) + " differs");
}

// Sums that would overflow count as over any limit.
bool exceeds(std::int64_t current, std::int64_t add, std::int64_t limit) {
  // Testing add first keeps limit - add from going below zero, and the sum itself is never formed.
  // With limit 100 and add 20, a current value of 80 passes and 81 is over. add must not be
  // negative.
  return add > limit || current > limit - add;
}

}  // namespace

// The kind is kept both as the numeric error code and as a typed value. The detail follows the
// text after a colon, as in "start envelope is inconsistent: operation id differs".
PortableRunnerIPCViolation::PortableRunnerIPCViolation(Kind kind, const std::string& detail)
    : DomainError(kDomain, static_cast<int>(kind), std::string(toString(kind)) + (detail.empty() ? "" : ": " + detail)),
      kind_(kind) {}

std::string_view toString(Kind kind) noexcept {
  switch (kind) {
    case Kind::inconsistentStart: return "start envelope is inconsistent";
    case Kind::envelopeTooLarge: return "envelope exceeds its size limit";
    case Kind::payloadTooLarge: return "payload exceeds its size limit";
    case Kind::deadlineInvalid: return "deadline is invalid";
    case Kind::wrongRun: return "message is for another run";
    case Kind::notAccepted: return "run was not accepted";
    case Kind::alreadyAccepted: return "run was already accepted";
    case Kind::afterTerminal: return "message after the terminal message";
    case Kind::sequenceNotIncreasing: return "sequence does not increase";
    case Kind::timestampBackwards: return "timestamp goes backwards";
    case Kind::pastDeadline: return "message after the deadline";
    case Kind::eventTooLarge: return "event exceeds its size limit";
    case Kind::totalEventBytesExceeded: return "events exceed their total size limit";
    case Kind::tooManyEvents: return "too many events";
    case Kind::tooManyLogEvents: return "too many log events";
    case Kind::logEventTooLarge: return "log event exceeds the log size limit";
    case Kind::resultTooLarge: return "result exceeds its size limit";
    case Kind::duplicateControl: return "control sequence was already used";
    case Kind::unknownControl: return "no control with this sequence";
    case Kind::controlAlreadyAcknowledged: return "control was already acknowledged";
  }
  // Reached only for a value that is not one of the enumerators, such as one cast from an integer.
  return "runner IPC violation";
}

PortableRunnerIPCLifecycleValidator::PortableRunnerIPCLifecycleValidator(PortableRunnerIPCStartEnvelope start,
                                                                         std::int64_t encodedBytes)
    : start_(std::move(start)) {
  // Reads the member, not the parameter start, which has already been moved from.
  const auto& s = start_;
  const auto& attestation = s.artifactAttestation;
  // What the envelope says about its build, operation, implementation and contracts must agree
  // with its artifact attestation. The first difference throws, so no validator exists for such a
  // start.
  requireSame(s.negotiation.runnerBuildSHA256, attestation.runnerBuildSHA256, "runner build digest");
  requireSame(s.identity.operationID, attestation.operationID, "operation id");
  requireSame(s.identity.implementationID, attestation.implementationID, "implementation id");
  requireSame(s.payload.contractID, attestation.inputContractID, "input contract");
  requireSame(s.payload.schemaSHA256, attestation.inputSchemaSHA256, "input schema digest");
  requireSame(s.resultContract.contractID, attestation.outputContractID, "output contract");
  requireSame(s.resultContract.schemaSHA256, attestation.outputSchemaSHA256, "output schema digest");
  if (encodedBytes > limits().maxEnvelopeBytes) fail(Kind::envelopeTooLarge);
  // A negative size is reported as too large too, as it is for events and results.
  if (s.payload.payloadBytes < 0 || s.payload.payloadBytes > limits().maxPayloadBytes) fail(Kind::payloadTooLarge);
  if (s.deadlineMs <= s.issuedAtMs) fail(Kind::deadlineInvalid, "deadline is not after the issue time");
  // The difference of two 64-bit times may not fit in 64 bits: the largest value minus -1 already
  // overflows. The wider type keeps the comparison exact, and a span equal to the limit passes.
  if (static_cast<__int128>(s.deadlineMs) - s.issuedAtMs > limits().maxRuntimeMs)
    fail(Kind::deadlineInvalid, "deadline lies beyond the runtime limit");
  // Makes the issue time the earliest moment at which the run can be accepted.
  lastTimestamp_ = s.issuedAtMs;
}

void PortableRunnerIPCLifecycleValidator::requireRunning() const {
  if (terminalSeen_) fail(Kind::afterTerminal);
  if (!accepted_) fail(Kind::notAccepted);
}

// Sequences must rise but may skip: after 5, 9 is fine and another 5 is refused. Equal timestamps
// are allowed, and so is a message exactly at the deadline.
void PortableRunnerIPCLifecycleValidator::requireOrderedStep(std::int64_t sequence, std::int64_t timestampMs) const {
  if (sequence <= lastSequence_) fail(Kind::sequenceNotIncreasing);
  if (timestampMs < lastTimestamp_) fail(Kind::timestampBackwards);
  if (timestampMs > start_.deadlineMs) fail(Kind::pastDeadline);
}

void PortableRunnerIPCLifecycleValidator::accept(std::int64_t timestampMs) {
  // Comes before the next check because a finished run is still marked accepted and would
  // otherwise be reported as alreadyAccepted.
  if (terminalSeen_) fail(Kind::afterTerminal);
  if (accepted_) fail(Kind::alreadyAccepted);
  if (timestampMs < lastTimestamp_) fail(Kind::timestampBackwards);
  if (timestampMs > start_.deadlineMs) fail(Kind::pastDeadline);
  accepted_ = true;
  lastTimestamp_ = timestampMs;
}

void PortableRunnerIPCLifecycleValidator::recordEvent(std::int64_t sequence, std::int64_t timestampMs,
                                                      std::int64_t bytes, bool isLog) {
  requireRunning();
  requireOrderedStep(sequence, timestampMs);
  // Also ensures that bytes is not negative, which the exceeds call below relies on.
  if (bytes < 0 || bytes > limits().maxEventBytes) fail(Kind::eventTooLarge);
  if (exceeds(eventBytes_, bytes, limits().maxTotalEventBytes)) fail(Kind::totalEventBytesExceeded);
  // With a limit of 10 the tenth event passes, since 9 is not above 10 - 1, and the eleventh is
  // refused.
  if (exceeds(eventCount_, 1, limits().maxEvents)) fail(Kind::tooManyEvents);
  // A log event counts toward the general limits as well as the log limits, so it must pass both
  // sets.
  if (isLog) {
    if (exceeds(logCount_, 1, limits().maxLogEvents)) fail(Kind::tooManyLogEvents);
    if (bytes > limits().maxLogBytes) fail(Kind::logEventTooLarge);
  }
  // State changes start here, after the last check that can throw.
  lastSequence_ = sequence;
  lastTimestamp_ = timestampMs;
  eventBytes_ += bytes;
  ++eventCount_;
  if (isLog) ++logCount_;
}

// Does not require acceptance, so a control may be recorded before the run is accepted. It leaves
// the sequence and timestamp of the events untouched.
void PortableRunnerIPCLifecycleValidator::recordControl(const PortableRunnerIPCControlEnvelope& control,
                                                        std::int64_t encodedBytes) {
  // Checked first, so a control for another run is reported as wrongRun even when this run has
  // ended.
  if (!(control.identity == start_.identity)) fail(Kind::wrongRun);
  if (terminalSeen_) fail(Kind::afterTerminal);
  if (encodedBytes > limits().maxEnvelopeBytes) fail(Kind::envelopeTooLarge);
  if (controls_.contains(control.controlSequence)) fail(Kind::duplicateControl);
  // The last key of the ordered map is the highest sequence so far. After 1 and 4, another 4 is a
  // duplicate, 3 is out of order and 7 is accepted.
  if (!controls_.empty() && control.controlSequence < controls_.rbegin()->first) fail(Kind::sequenceNotIncreasing);
  controls_.emplace(control.controlSequence, control);
  // Set as soon as the control is recorded, without waiting for its acknowledgement, and not
  // cleared by later controls.
  if (control.action == PortableRunnerIPCControlAction::cancel) cancelRequested_ = true;
  if (control.action == PortableRunnerIPCControlAction::drain) drainRequested_ = true;
}

// Each recorded control can be acknowledged once, in any order. There is no check for the terminal
// message, so an acknowledgement may still arrive after it.
void PortableRunnerIPCLifecycleValidator::acknowledgeControl(std::int64_t controlSequence) {
  if (!controls_.contains(controlSequence)) fail(Kind::unknownControl);
  if (acknowledgedControls_.contains(controlSequence)) fail(Kind::controlAlreadyAcknowledged);
  acknowledgedControls_.insert(controlSequence);
}

// The result has its own size limit and does not count toward the event totals.
void PortableRunnerIPCLifecycleValidator::recordTerminal(std::int64_t sequence, std::int64_t timestampMs,
                                                         std::int64_t resultBytes) {
  requireRunning();
  requireOrderedStep(sequence, timestampMs);
  if (resultBytes < 0 || resultBytes > limits().maxResultBytes) fail(Kind::resultTooLarge);
  lastSequence_ = sequence;
  lastTimestamp_ = timestampMs;
  // From here on accept, recordEvent, recordControl and a second terminal message are refused.
  terminalSeen_ = true;
}

}  // namespace tolvane
