// Fuzzes the router link's intake: every message goes through RouterIntake as
// it arrives (text and binary), then, when it is a JSON object, is signed with
// a key the fuzzer trusts and taken again, so the frame readers behind the
// signature check see the fuzzed payloads too. Nothing may throw past the
// intake, and the readers only ever answer none.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Capability/router_intake.h"
#include "platform/exec/unix_milliseconds.h"
#include "test-support/envelope/envelope_signer.h"

using namespace tolvane;

namespace {

constexpr double kNowMs = 1.8e12;

const testing::EnvelopeSigner& signer() {
  static const testing::EnvelopeSigner instance("fuzz-router", crypto::Ed25519PrivateKey::fromRaw(crypto::Bytes(32, 7)));
  return instance;
}

std::optional<crypto::Ed25519PublicKey> resolve(const std::string& kid) {
  if (kid != signer().kid()) return std::nullopt;
  return signer().privateKey().publicKey();
}

// The payload readers the link applies to a verified frame of each type.
void readPayload(const Envelope::Verified& verified) {
  router_frames::readAssign(verified.payload);
  router_frames::readCancel(verified.payload);
  router_frames::readTerminalAck(verified.payload);
  router_frames::readNotification(verified.payload);
  router_frames::readPrefetch(verified.payload);
}

void take(router_frames::MessageKind kind, std::string_view bytes) {
  Envelope::NonceCache nonces;
  const auto outcome =
      RouterIntake::take(kind, bytes, exec::wallTimeFromUnixMilliseconds(kNowMs), nonces, resolve);
  if (const auto* verified = std::get_if<Envelope::Verified>(&outcome)) readPayload(*verified);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  take(router_frames::MessageKind::text, bytes);
  take(router_frames::MessageKind::binary, bytes);

  const auto frame = router_frames::parseMessage(router_frames::MessageKind::text, bytes);
  if (!frame) return 0;
  router_frames::isAck(*frame);
  const auto type = frame->find("type");
  const auto payload = frame->find("payload");
  if (type == frame->end() || !type->is_string() || payload == frame->end()) return 0;
  try {
    const json::Json signed_ = signer().sign(type->get<std::string>(), *payload, testing::EnvelopeSigner::Domain::taskAssign,
                                             kNowMs, "fuzz-nonce");
    if (const auto text = router_frames::serialize(signed_)) take(router_frames::MessageKind::text, *text);
  } catch (const Envelope::CanonicalJSONError&) {
    // A payload the signer cannot put in canonical form is refused by the intake as well.
  }
  return 0;
}
