#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "app/Security/sealed_executor_key_registration.h"
#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/peer_check.h"

namespace tolvane {

// The app's side of the executor-key exchange with the compute service: the
// key's registration record and a signature over a control-plane challenge.
// Each call opens its own connection, admits only the installed compute
// service as the peer (checked before anything it sends is read), and waits
// at most kCallDeadline for the answer, so a hung service cannot keep the
// provider from coming online. Stateless; calls may run concurrently.
class SealedExecutorKeyBroker {
 public:
  static constexpr std::chrono::seconds kCallDeadline{30};
  // A freshly connected socket to the compute service (e.g. the activator's).
  using Connect = std::function<posix::UniqueFd()>;

  SealedExecutorKeyBroker(Connect connect, xpc::PeerRequirement service,
                          std::shared_ptr<exec::Clock> clock, exec::Duration deadline = kCallDeadline);

  // The service's registration, validated. Throws the service's own error
  // unchanged, SealedExecutorKeyContractError(invalidRegistration) for a
  // record that fails validation or an empty answer, keyUnavailable when the
  // deadline passes, xpc::IpcError for a refused peer or a lost connection,
  // exec::CancellationError when `cancel` fires.
  asio::awaitable<SealedExecutorKeyRegistration> registration(exec::CancelToken cancel = {}) const;

  // The DER signature over the 32 challenge bytes. A challenge of another
  // length is invalidProofChallenge before any connection; a signature that
  // fails the DER check is invalidProofSignature; an empty answer and the
  // deadline are keyUnavailable.
  asio::awaitable<std::vector<std::uint8_t>> proofSignature(std::span<const std::uint8_t> challenge,
                                                            exec::CancelToken cancel = {}) const;

 private:
  // The blob the service answered with, or nothing when it sent none.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> call(std::string method,
                                                                 std::vector<std::uint8_t> argument,
                                                                 exec::CancelToken cancel) const;
  Connect connect_;
  xpc::PeerRequirement service_;
  std::shared_ptr<exec::Clock> clock_;
  exec::Duration deadline_;
};

}  // namespace tolvane
