// "--selftest-sealed-xpc": proves end to end that the compute service holds a
// usable executor key. It asks the service for the key's registration, has it
// sign a fixed 32-byte challenge and verifies the signature here against the
// registered public key.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "app/Execution/sealed_executor_key_broker.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "platform/exec/asio.h"

namespace tolvane::SealedXpcSelfTest {

// The fixed challenge: 32 ASCII bytes, the same in every run.
inline constexpr std::string_view kChallenge = "tolvane sealed xpc self-test v01";
static_assert(kChallenge.size() == 32);

// The app-side check: the registered key (87 base64url characters, an
// uncompressed P-256 point) verifies the DER signature over the challenge.
// Throws SealedExecutorKeyContractError.
void verify(std::span<const std::uint8_t> signature, const SealedExecutorKeyRegistration& registration,
            std::span<const std::uint8_t> challenge);

struct Result {
  int exitStatus = 1;
  std::string stdoutText;
  std::string stderrText;
};
asio::awaitable<Result> run(const SealedExecutorKeyBroker& broker);

// The program switch against the installed service: the packaged socket when
// one listens, else the service executable beside this program; the broker's
// waits run on `clock`.
int runCommand(std::ostream& out, std::ostream& err, std::shared_ptr<exec::Clock> clock);

}  // namespace tolvane::SealedXpcSelfTest
