/*
 * Drives the two authorization probes and turns their outcome into text and an exit status.
 * `runCommand` owns the io_context, runs `run` on it to the end and prints the result. `run`
 * awaits the embedding probe and then the speech probe; the first exception ends the check, so a
 * failed embedding probe means that no speech request is sent. Each probe opens its own
 * connection, waits for one reply or the deadline, closes the connection and only then judges what
 * came back. Both write diagnostics into the result's stderr text, ahead of the FAIL line.
 */
#include "app/Models/selftest_model_worker_authorization.h"

#include <optional>
#include <ostream>

#include "app/Execution/call_before_deadline.h"
#include "app/Execution/compute_service_link.h"
#include "app/Execution/embedding_contract.h"
#include "app/Execution/job_kinds.h"
#include "app/Execution/mlx_speech_contract.h"
#include "app/Security/verified_model_store.h"
#include "platform/exec/run_until_complete.h"
#include "platform/posix/uuid.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/ipc_error.h"

namespace tolvane {

namespace {

using TestError = ModelWorkerAuthorizationSelfTest::TestError;

constexpr std::string_view kProbeText = "Public authorization test.";

std::string probeTaskID() { return "authorization_" + Uuid::random().uppercase(); }

bool endsWith(std::string_view text, std::string_view suffix) {
  // The length is compared first because the unsigned subtraction would wrap for a text shorter
  // than the suffix, and substr would then throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

asio::awaitable<void> ModelWorkerAuthorizationSelfTest::rejectsUnsignedManifest(bool speech, Connect connect,
                                                                                 std::shared_ptr<exec::Clock> clock,
                                                                                 std::string& diagnostics) {
  std::string body;
  std::string method;
  if (speech) {
    XPCMLXSpeechRequest request;
    request.taskID = probeTaskID();
    request.signedManifestJSON = std::string(kUnsignedManifest);
    request.text = std::string(kProbeText);
    request.voiceID = std::string(XPCMLXSpeechRequest::kVoiceID);
    request.speed = 1.0;
    body = request.encode();
    method = std::string(job_kinds::kMLXSpeech.plain);
  } else {
    XPCMLXEmbedRequest request;
    request.taskID = probeTaskID();
    request.modelID = "minilm-l6-v2";
    request.signedManifestJSON = std::string(kUnsignedManifest);
    request.inputs = {std::string(kProbeText)};
    body = request.encode();
    method = std::string(job_kinds::kMLXEmbed.plain);
  }
  std::shared_ptr<xpc::Connection> connection;
  try {
    asio::awaitable<std::shared_ptr<xpc::Connection>> opening = connect();
    connection = co_await std::move(opening);
  } catch (const std::exception&) {
    // A connection that cannot be opened says nothing about the manifest check, so it is reported
    // as transport and not as a wrong rejection.
    throw TestError(TestError::Case::transport);
  }
  if (!connection) throw TestError(TestError::Case::transport);
  xpc::Message args;
  args.blobs.emplace_back(body.begin(), body.end());
  // The deadline is counted from here, so the time spent opening the connection does not use up
  // any of the 30 seconds.
  const auto until = clock->monotonicNow() + kReplyDeadline;
  std::optional<xpc::Message> reply;
  std::exception_ptr failure;
  try {
    reply = co_await callBeforeDeadline(connection, method, std::move(args), clock, until);
  } catch (...) {
    // The failure is kept and sorted later, so that the peer's pid is read and the connection
    // closed on every path, with the pid read before the connection is invalidated.
    failure = std::current_exception();
  }
  const pid_t pid = connection->processIdentifier();
  connection->invalidate();
  if (!reply && !failure) throw TestError(TestError::Case::transport);  // no reply within 30 s

  std::optional<xpc::IpcError> error;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const xpc::IpcError& e) {
      // A connection that broke carries no verdict from the service, so it counts as transport.
      // Any other IpcError is kept as the possible refusal.
      const bool transportLoss = e.domain() == xpc::kCocoaErrorDomain &&
                                 (e.code() == xpc::kConnectionInvalid || e.code() == xpc::kConnectionInterrupted);
      if (transportLoss) throw TestError(TestError::Case::transport);
      error = e;
    } catch (const std::exception&) {
      throw TestError(TestError::Case::transport);
    }
  }
  // A reply with no error is measured too, so the diagnostic line can show what the service handed
  // back.
  std::size_t dataBytes = 0;
  bool file = false;
  if (reply) {
    for (const auto& blob : reply->blobs) dataBytes += blob.size();
    file = !reply->fds.empty();
    reply->fds.clear();  // closes any returned handle
  }
  const int expectedCode = static_cast<int>(VerifiedModelStore::StoreError::Kind::signedManifestRequired);
  // Every condition must hold: a known peer process, no bytes, no file handle, and the store's own
  // error. The domain is matched by its end, so
  // "TolvaneComputeService.VerifiedModelStore.StoreError" fits whatever its prefix, while the same
  // domain with another code does not.
  const bool refused = pid > 0 && dataBytes == 0 && !file && error &&
                       endsWith(error->domain(), "VerifiedModelStore.StoreError") && error->code() == expectedCode;
  if (refused) co_return;
  const std::string detail =
      error ? error->domain() + ":" + std::to_string(error->code()) + " " + error->what() : std::string("no error");
  // A three-byte reply to the embedding probe, for example, ends its line with "data=3 file=false
  // no error".
  diagnostics += "authorization probe: speech=" + std::string(speech ? "true" : "false") + " pid=" + std::to_string(pid) +
                 " data=" + std::to_string(dataBytes) + " file=" + (file ? "true" : "false") + " " + detail + "\n";
  throw TestError(TestError::Case::wrongRejection);
}

asio::awaitable<ModelWorkerAuthorizationSelfTest::Result> ModelWorkerAuthorizationSelfTest::run(
    Connect connect, std::shared_ptr<exec::Clock> clock) {
  Result result;
  try {
    // `connect` and `clock` are passed as copies because the second probe needs them again.
    co_await rejectsUnsignedManifest(false, connect, clock, result.stderrText);
    co_await rejectsUnsignedManifest(true, connect, clock, result.stderrText);
  } catch (const std::exception& error) {
    // Appended, so that a diagnostic line written by the probe stays in front of it.
    result.stderrText += "selftest-model-worker-authorization: FAIL " + std::string(error.what()) + "\n";
    result.exitStatus = 1;
    co_return result;
  }
  result.exitStatus = 0;
  result.stdoutText =
      "selftest-model-worker-authorization: PASS embedding and MLX speech reject unsigned manifests inside XPC\n";
  co_return result;
}

int ModelWorkerAuthorizationSelfTest::runCommand(std::ostream& out, std::ostream& err,
                                                 std::shared_ptr<exec::Clock> clock, Connect connect) {
  if (!connect) connect = defaultComputeServiceConnector();
  asio::io_context io;
  Result result;
  try {
    result = exec::runUntilComplete(io, run(std::move(connect), std::move(clock)));
  } catch (const std::exception& error) {
    // Nothing inside the check should escape it; a verdict is printed anyway.
    result.stderrText = "selftest-model-worker-authorization: FAIL " + std::string(error.what()) + "\n";
    result.exitStatus = 1;
  }
  // Both streams are flushed here because the caller ends the process with the returned status.
  out << result.stdoutText << std::flush;
  err << result.stderrText << std::flush;
  return result.exitStatus;
}

}  // namespace tolvane
