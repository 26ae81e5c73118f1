// The single-use value that ties a browser sign-up to this machine: issued when
// the owner opens the sign-up page, checked once when the handoff link
// "tolvane://auth/handoff?code=...&state=..." comes back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/defaults.h"
#include "platform/exec/clock.h"

namespace tolvane {

class MacHandoffState {
 public:
  static constexpr std::string_view kStateKey = "mac_handoff_state";
  // Seconds since 1970, a floating-point number.
  static constexpr std::string_view kIssuedAtKey = "mac_handoff_state_issued_at";
  static constexpr std::chrono::seconds kMaxAge{1800};

  MacHandoffState(defaults::Defaults& defaults, std::shared_ptr<exec::Clock> clock);

  // Issues a new state from 32 fresh random bytes (43 characters of base64url),
  // replacing any earlier one. Throws crypto::CryptoError when the random
  // source fails: nothing is stored then.
  std::string begin();

  // True when `received` equals the stored state, issued at most 1800 s ago and
  // not in the future. The stored state is removed first, whatever the answer,
  // so a value works once at most. Compared in time independent of the content.
  bool consume(std::optional<std::string_view> received);

 private:
  defaults::Defaults& defaults_;
  std::shared_ptr<exec::Clock> clock_;
};

}  // namespace tolvane
