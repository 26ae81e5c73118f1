/*
 * Sends four rerank requests and one generic call to the compute service and judges the answers
 * together. runChecks makes the calls in a fixed order: A, the generic route, B, then C and D at
 * the same time. Each goes through callOnce on a connection of its own, and execute or
 * executeGenericFailClosed interprets the reply. The markers, process ids and times collected on
 * the way are compared at the end. A failed check is thrown as SelfTestError, and run turns
 * whatever was thrown into a single FAIL line.
 */
#include "app/Execution/selftest_xpc_reuse.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>

#include "app/Execution/job_kinds.h"
#include "platform/exec/event.h"
#include "platform/json/strict_json.h"
#include "platform/posix/uuid.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

using Failure = XPCReuseSelfTest::Failure;
using SelfTestError = XPCReuseSelfTest::SelfTestError;

const char* failureText(Failure failure) {
  switch (failure) {
    case Failure::relaunchDelay: return "second request exceeded latency bound";
    case Failure::crossRequestData: return "cross-request isolation assertion failed";
    case Failure::processWasNotReused: return "requests did not remain in one bounded worker process";
    case Failure::genericRouteDidNotFailClosed: return "generic route did not fail closed";
    case Failure::connectionInvalidated: return "connection invalidated before reply";
    case Failure::connectionInterrupted: return "connection interrupted before reply";
    case Failure::proxyUnavailable: return "compute service proxy unavailable";
    case Failure::malformedResponse: return "compute service returned a malformed response";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "compute service request failed";
}

// For 'b' this gives "reuse_b_" followed by a random UUID with its hyphens turned into
// underscores, 44 characters in all. The letter tells the requests apart and the UUID keeps ids of
// separate runs distinct.
std::string taskIDFor(char letter) {
  std::string uuid = Uuid::random().uppercase();
  std::replace(uuid.begin(), uuid.end(), '-', '_');
  return std::string("reuse_") + letter + "_" + uuid;
}

// A transport loss before the reply is the check's own failure; anything
// else the connection or the service delivers passes on unchanged.
[[noreturn]] void rethrowCallFailure(std::exception_ptr failure) {
  // An exception_ptr can be inspected only by throwing it again. The pointer must not be null, so
  // callers test it first.
  try {
    std::rethrow_exception(failure);
  } catch (const xpc::IpcError& error) {
    if (error.domain() == xpc::kCocoaErrorDomain && error.code() == xpc::kConnectionInvalid)
      throw SelfTestError(Failure::connectionInvalidated);
    if (error.domain() == xpc::kCocoaErrorDomain && error.code() == xpc::kConnectionInterrupted)
      throw SelfTestError(Failure::connectionInterrupted);
    // Rethrows the same exception object, so its domain and code survive. Errors that are not
    // IpcError match no handler and leave the function as they are.
    throw;
  }
}

// One call on a fresh connection, invalidated after the reply in every case.
asio::awaitable<std::tuple<std::exception_ptr, xpc::Message, pid_t>> callOnce(XPCReuseSelfTest::Connect connect,
                                                                              std::string method,
                                                                              xpc::Message args) {
  // If connect itself throws, the error leaves this coroutine directly and is not returned in the
  // tuple. It then bypasses the translation in rethrowCallFailure.
  std::shared_ptr<xpc::Connection> connection = connect();
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::awaitable<xpc::Message> call = connection->callAsync(std::move(method), std::move(args));
  // Spawning with as_tuple delivers an exception as a value. A plain co_await would throw here and
  // skip the invalidate below.
  auto [failure, reply] = co_await asio::co_spawn(executor, std::move(call), asio::as_tuple(asio::use_awaitable));
  // Read while the connection is still open, and also after a failed call: the generic route check
  // needs the process id of a service that refused.
  const pid_t pid = connection->processIdentifier();
  connection->invalidate();
  co_return std::make_tuple(failure, std::move(reply), pid);
}

}  // namespace

XPCReuseSelfTest::SelfTestError::SelfTestError(Failure failure, double seconds)
    : std::runtime_error(failureText(failure)), failure_(failure), seconds_(seconds) {}

std::int64_t XPCReuseSelfTest::milliseconds(double seconds) {
  return static_cast<std::int64_t>(std::round(seconds * 1000.0));
}

// Only SelfTestError texts are shown, since they are fixed strings from failureText. The delay
// case adds the measured time, so 5.0 seconds ends in "(5000ms)".
std::string XPCReuseSelfTest::safeDescription(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SelfTestError& e) {
    if (e.failure() == Failure::relaunchDelay)
      return "second request exceeded latency bound (" + std::to_string(milliseconds(e.seconds())) + "ms)";
    return e.what();
  } catch (...) {
    return "compute service request failed";
  }
}

// Searches the raw JSON text and does not parse it, so a foreign marker is found wherever it
// appears in the result. The markers must not contain one another, or a correct answer would count
// as a leak.
bool XPCReuseSelfTest::containsOnly(const XPCRerankResponse& response, std::string_view own,
                                    const std::vector<std::string>& others) {
  const std::string_view result = response.inlineResultJSON;
  if (result.find(own) == std::string_view::npos) return false;
  return std::none_of(others.begin(), others.end(),
                      [&](const std::string& other) { return result.find(other) != std::string_view::npos; });
}

asio::awaitable<XPCReuseSelfTest::Outcome> XPCReuseSelfTest::execute(Connect connect, std::string taskID,
                                                                     std::string marker, exec::Clock& clock) {
  // The marker is the only document of the request, so a correct result has to repeat it and no
  // other request's marker.
  XPCRerankRequest request{taskID, "isolation boundary", {marker}, 1};
  request.validate();
  xpc::Message args;
  const std::string body = request.encode();
  args.blobs.emplace_back(body.begin(), body.end());
  // The time starts before the connection is made and ends after the response has been checked. It
  // therefore includes starting the service when the connection does that.
  const exec::MonotonicTime start = clock.monotonicNow();
  asio::awaitable<std::tuple<std::exception_ptr, xpc::Message, pid_t>> call =
      callOnce(std::move(connect), std::string(job_kinds::kSemanticRerank.plain), std::move(args));
  auto [failure, reply, pid] = co_await std::move(call);
  if (failure) rethrowCallFailure(failure);
  // A call can succeed without carrying data or a usable process id; both are needed below and by
  // the final comparison.
  if (reply.blobs.empty() || pid < 1) throw SelfTestError(Failure::malformedResponse);
  std::optional<XPCRerankResponse> response;
  try {
    const std::string text(reply.blobs[0].begin(), reply.blobs[0].end());
    response = XPCRerankResponse::fromJson(json::parse(text));
    response->validate();
  } catch (const std::exception&) {
    // A validation failure is reported as a malformed response, never as itself.
    throw SelfTestError(Failure::malformedResponse);
  }
  // A well-formed response to some other request is no answer to this one.
  if (response->taskID != taskID) throw SelfTestError(Failure::malformedResponse);
  const double seconds = std::chrono::duration<double>(clock.monotonicNow() - start).count();
  co_return Outcome{std::move(*response), seconds, pid};
}

asio::awaitable<pid_t> XPCReuseSelfTest::executeGenericFailClosed(Connect connect) {
  xpc::Message args;
  const std::string body = "must-not-be-decoded";
  args.blobs.emplace_back(body.begin(), body.end());
  asio::awaitable<std::tuple<std::exception_ptr, xpc::Message, pid_t>> call =
      callOnce(std::move(connect), std::string(job_kinds::kLegacyExecute), std::move(args));
  auto [failure, reply, pid] = co_await std::move(call);
  // Refused means an error and no data; a transport loss is no refusal.
  bool refused = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const xpc::IpcError& error) {
      // Only an error in another domain than the transport's counts as a refusal. Exceptions of
      // other types leave refused at false.
      refused = error.domain() != xpc::kCocoaErrorDomain;
    } catch (...) {
    }
  }
  // A lost connection also ends here, so on this route it is reported as
  // genericRouteDidNotFailClosed and not as connectionInvalidated or connectionInterrupted.
  if (!refused || !reply.blobs.empty() || pid < 1) throw SelfTestError(Failure::genericRouteDidNotFailClosed);
  co_return pid;
}

namespace {

// The end of one of two concurrent requests.
struct Settled {
  // Null when the request succeeded; outcome holds a real result only then.
  std::exception_ptr failure;
  XPCReuseSelfTest::Outcome outcome;
};

asio::awaitable<XPCReuseSelfTest::Result> runChecks(XPCReuseSelfTest::Connect connect, exec::Clock& clock) {
  using T = XPCReuseSelfTest;
  std::vector<std::string> markers;
  // Each marker ends in its own random UUID, so finding it in another answer can't be explained by
  // fixed text or by data left from an earlier run.
  for (const char letter : {'a', 'b', 'c', 'd'})
    markers.push_back(std::string("tv-isolation-") + letter + "-" + Uuid::random().uppercase());
  asio::awaitable<T::Outcome> callA = T::execute(connect, taskIDFor('a'), markers[0], clock);
  // A may have to wait for the service to start. Its time is printed but not held to the bound.
  const T::Outcome a = co_await std::move(callA);
  asio::awaitable<pid_t> generic = T::executeGenericFailClosed(connect);
  const pid_t genericPid = co_await std::move(generic);
  asio::awaitable<T::Outcome> callB = T::execute(connect, taskIDFor('b'), markers[1], clock);
  // B starts only after the service has answered twice, so its time shows whether a running
  // process is being reused quickly.
  const T::Outcome b = co_await std::move(callB);

  // C and D at the same time, each on its own connection, started in that
  // order; both are awaited to their end before a failure of either counts.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The two completion handlers share ownership of the results and the counter, so both stay valid
  // until the last handler is gone.
  auto settled = std::make_shared<std::array<Settled, 2>>();
  auto remaining = std::make_shared<std::atomic<int>>(2);
  exec::Event bothDone;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(executor, T::execute(connect, taskIDFor(i == 0 ? 'c' : 'd'), markers[2 + i], clock),
                   [settled, remaining, bothDone, i](std::exception_ptr failure, T::Outcome outcome) {
                     (*settled)[i] = Settled{failure, std::move(outcome)};
                     // The result is stored before the count goes down. The first handler takes it
                     // from 2 to 1 and the second from 1 to 0, so the event is set only when both
                     // entries are filled.
                     if (--*remaining == 0) bothDone.set();
                   });
  }
  asio::awaitable<exec::Event::WaitResult> waitBoth = bothDone.wait();
  co_await std::move(waitBoth);
  // When both requests failed, C's error is the one reported, because it has the lower index.
  for (const Settled& s : *settled)
    if (s.failure) std::rethrow_exception(s.failure);
  const T::Outcome& c = (*settled)[0].outcome;
  const T::Outcome& d = (*settled)[1].outcome;

  const T::Outcome* outcomes[] = {&a, &b, &c, &d};
  // Entry i of outcomes must belong to entry i of markers. Each answer is searched for its own
  // marker and for the other three.
  for (std::size_t i = 0; i < 4; ++i) {
    std::vector<std::string> others;
    for (std::size_t j = 0; j < 4; ++j)
      if (j != i) others.push_back(markers[j]);
    if (!T::containsOnly(outcomes[i]->response, markers[i], others)) throw T::SelfTestError(Failure::crossRequestData);
  }
  // The generic call's process id is included, so a service that was replaced after refusing that
  // call is noticed too.
  const pid_t pids[] = {a.processID, genericPid, b.processID, c.processID, d.processID};
  for (const pid_t pid : pids)
    if (pid < 1 || pid != pids[0]) throw T::SelfTestError(Failure::processWasNotReused);
  // The bound is exclusive: 4.9994 seconds passes and exactly 5.0 fails. This test comes last, so
  // a delay is reported only when isolation and process reuse have held.
  if (!(b.seconds < T::kSecondRequestBoundSeconds)) throw T::SelfTestError(Failure::relaunchDelay, b.seconds);
  co_return T::Result{0, "selftest-xpc-reuse: PASS first=" + std::to_string(T::milliseconds(a.seconds)) +
                             "ms second=" + std::to_string(T::milliseconds(b.seconds)) +
                             "ms concurrent=clean isolation=clean"};
}

}  // namespace

asio::awaitable<XPCReuseSelfTest::Result> XPCReuseSelfTest::run(Connect connect, exec::Clock& clock) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::awaitable<Result> checks = runChecks(std::move(connect), clock);
  // Failures from any of the checks arrive here as a value, so the caller gets a Result with
  // status 1 and not an exception.
  auto [failure, result] = co_await asio::co_spawn(executor, std::move(checks), asio::as_tuple(asio::use_awaitable));
  if (failure) co_return Result{1, "selftest-xpc-reuse: FAIL " + safeDescription(failure)};
  co_return result;
}

}  // namespace tolvane
