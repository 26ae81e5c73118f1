/*
 * Fetches the executor key's registration record, and a signature over a challenge, from the
 * compute service. Both requests go through call(), which connects, sends one message, closes the
 * connection and hands back the first blob of the reply, or nothing. The two callers give a
 * missing blob different meanings and check the bytes before returning them.
 */
#include "app/Execution/sealed_executor_key_broker.h"

#include "app/Execution/call_before_deadline.h"
#include "app/Execution/compute_service_protocol.h"
#include "app/Security/sealed_executor_key_proof.h"
#include "platform/exec/cancellation_error.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

using ContractError = SealedExecutorKeyContractError;

}  // namespace

SealedExecutorKeyBroker::SealedExecutorKeyBroker(Connect connect, xpc::PeerRequirement service,
                                                 std::shared_ptr<exec::Clock> clock, exec::Duration deadline)
    : connect_(std::move(connect)), service_(std::move(service)), clock_(std::move(clock)), deadline_(deadline) {}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> SealedExecutorKeyBroker::call(
    std::string method, std::vector<std::uint8_t> argument, exec::CancelToken cancel) const {
  // The service's credentials are checked at the hello, before any reply.
  posix::UniqueFd socket = connect_();
  const auto executor = co_await asio::this_coro::executor;
  asio::awaitable<std::shared_ptr<xpc::Connection>> opening = xpc::Connection::openClientAsync(
      std::move(socket), computeServiceMethodTableHash(), service_, xpc::Timers{executor, clock_});
  const std::shared_ptr<xpc::Connection> connection = co_await std::move(opening);
  xpc::Message args;
  if (!argument.empty()) args.blobs.push_back(std::move(argument));
  // The time is taken after the connection is open, so opening it does not use up deadline_.
  const auto until = clock_->monotonicNow() + deadline_;
  std::optional<xpc::Message> reply;
  std::exception_ptr failure;
  try {
    reply = co_await callBeforeDeadline(connection, std::move(method), std::move(args), clock_, until, cancel);
  } catch (...) {
    // Kept rather than rethrown here, so that invalidate() runs on failure as well as on success.
    failure = std::current_exception();
  }
  connection->invalidate();
  // Cancellation comes first: once cancel has fired, the caller gets CancellationError even if a
  // reply or another error arrived.
  if (cancel.isCancelled()) throw exec::CancellationError();
  if (failure) std::rethrow_exception(failure);
  if (!reply) throw ContractError(ContractError::Kind::keyUnavailable);  // the deadline passed
  if (reply->blobs.empty()) co_return std::nullopt;
  co_return std::move(reply->blobs.front());
}

asio::awaitable<SealedExecutorKeyRegistration> SealedExecutorKeyBroker::registration(exec::CancelToken cancel) const {
  const auto data = co_await call("sealedExecutorKeyRegistration:", {}, std::move(cancel));
  if (!data) throw ContractError(ContractError::Kind::invalidRegistration);
  SealedExecutorKeyRegistration record;
  try {
    record = SealedExecutorKeyRegistration::fromJson(
        json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())));
  } catch (const std::exception&) {
    throw ContractError(ContractError::Kind::invalidRegistration);
  }
  // Outside the try, so an error from validate() keeps its own type and kind, while parse and
  // decoding errors become invalidRegistration.
  record.validate();
  co_return record;
}

asio::awaitable<std::vector<std::uint8_t>> SealedExecutorKeyBroker::proofSignature(
    std::span<const std::uint8_t> challenge, exec::CancelToken cancel) const {
  if (challenge.size() != SealedExecutorKeyProof::kChallengeBytes) {
    throw ContractError(ContractError::Kind::invalidProofChallenge);
  }
  // The braces copy the challenge into the request. Until this runs, the coroutine holds just a
  // view, so the caller's bytes must outlive the start of the awaited task.
  auto data = co_await call("sealedExecutorKeyProof:reply:", {challenge.begin(), challenge.end()}, std::move(cancel));
  if (!data) throw ContractError(ContractError::Kind::keyUnavailable);
  SealedExecutorKeyProof::validateDER(*data);
  co_return std::move(*data);
}

}  // namespace tolvane
