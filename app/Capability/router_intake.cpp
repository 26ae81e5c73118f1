/*
 * Sorts one router message into one of the four outcomes by parsing it, testing for an ack, then
 * verifying the envelope. The ack test has to come first: an ack carries no signature, so
 * verification would refuse it. A refusal is mapped twice from the same error case, to a code by
 * codeFor and to text by describe, so a new case needs an entry in both switches.
 */
#include "app/Capability/router_intake.h"

#include "app/Security/quarantine.h"

namespace tolvane {

QuarantineCode RouterIntake::codeFor(Envelope::VerifyError::Case error) noexcept {
  using Case = Envelope::VerifyError::Case;
  switch (error) {
    case Case::unknownKid: return QuarantineCode::envelope_unknown_kid;
    case Case::skewedTimestamp: return QuarantineCode::envelope_skewed;
    case Case::unsupportedAlgorithm: return QuarantineCode::envelope_bad_alg;
    case Case::malformed: return QuarantineCode::envelope_malformed;
    case Case::nonceReplay: return QuarantineCode::envelope_replay;
    case Case::signatureInvalid: return QuarantineCode::envelope_bad_sig;
  }
  // Reached only by a value outside the enumerators; it counts as a bad signature, as in describe.
  return QuarantineCode::envelope_bad_sig;
}

std::string RouterIntake::describe(const Envelope::VerifyError& error) {
  using Case = Envelope::VerifyError::Case;
  switch (error.kind()) {
    case Case::unknownKid: return "unknown signing key id " + error.text();
    case Case::skewedTimestamp:
      return "signing time " + std::to_string(static_cast<long long>(error.signedAtMs())) + " outside the clock window";
    case Case::unsupportedAlgorithm: return "unsupported signature algorithm " + error.text();
    case Case::malformed: return "malformed envelope";
    case Case::nonceReplay: return "replayed nonce";
    case Case::signatureInvalid: return "invalid signature";
  }
  return "invalid signature";
}

RouterIntake::Outcome RouterIntake::take(router_frames::MessageKind kind, std::string_view bytes, exec::WallTime now,
                                         Envelope::NonceCache& nonces, const Envelope::KeyResolver& keys) {
  auto frame = router_frames::parseMessage(kind, bytes);
  if (!frame) return Ignored{};
  if (router_frames::isAck(*frame)) return Ack{};
  // An empty resolver selects the overload without a key argument, which is how the link calls
  // this.
  auto result = keys ? Envelope::verify(*frame, now, kSkewTolerance, nonces, keys)
                     : Envelope::verify(*frame, now, kSkewTolerance, nonces);
  if (result.ok()) return std::move(result.verified());
  // Read from a frame that failed verification, so the id is only a claim. A payload of {"id": 7}
  // leaves it empty.
  std::optional<std::string> taskId;
  auto payload = frame->find("payload");
  if (payload != frame->end() && payload->is_object()) {
    auto id = payload->find("id");
    if (id != payload->end() && id->is_string()) taskId = id->get<std::string>();
  }
  // Stays empty for other refusals, so the link's count of skewed frames ignores them.
  std::optional<double> skewedSignedAtMs;
  if (result.error().kind() == Envelope::VerifyError::Case::skewedTimestamp)
    skewedSignedAtMs = result.error().signedAtMs();
  return Rejected{codeFor(result.error().kind()), std::move(taskId), describe(result.error()), skewedSignedAtMs};
}

}  // namespace tolvane
