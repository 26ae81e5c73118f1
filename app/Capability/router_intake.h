// First look at one WebSocket message from the router: the unsigned "ack",
// or a signed envelope checked under the task-assign domain. Failures carry
// the quarantine code and the text the link records; the link decides the rest.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/Capability/router_frames.h"
#include "app/Security/envelope.h"

namespace tolvane {

enum class QuarantineCode;

struct RouterIntake {
  static constexpr std::chrono::milliseconds kSkewTolerance{300'000};

  struct Ignored {};  // not UTF-8, not a JSON object
  struct Ack {};
  struct Rejected {
    QuarantineCode code;
    std::optional<std::string> taskId;  // the payload's "id" when it is a string
    std::string message;
    // The frame's signed_at when it was refused as skewed: how far this
    // machine's clock seems to be off (unauthenticated: a hint only).
    std::optional<double> skewedSignedAtMs;
  };
  using Outcome = std::variant<Ignored, Ack, Envelope::Verified, Rejected>;

  // Never throws. A verified frame has recorded its nonce in `nonces`.
  static Outcome take(router_frames::MessageKind kind, std::string_view bytes, exec::WallTime now,
                      Envelope::NonceCache& nonces, const Envelope::KeyResolver& keys = {});

  static QuarantineCode codeFor(Envelope::VerifyError::Case error) noexcept;
  static std::string describe(const Envelope::VerifyError& error);
};

}  // namespace tolvane
