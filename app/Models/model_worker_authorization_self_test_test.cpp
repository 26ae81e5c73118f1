#include "app/Models/model_worker_authorization_self_test.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "app/Execution/embedding_contract.h"
#include "app/Execution/mlx_speech_contract.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

// A compute service in this process answering embedding and speech calls the
// way `answer` says; it records what it was sent.
struct ProbeService {
  // Only `refuseUnsigned` gives the refusal that the self-test wants. `otherStoreError` uses the
  // same error domain with another code, and `silent` leaves the call open.
  enum class Answer { refuseUnsigned, returnData, otherStoreError, silent };
  Answer answer = Answer::refuseUnsigned;
  // Guards the lists below, which the handler fills while a test may be reading from another
  // thread. `answer` is set before the run starts.
  std::mutex mutex;
  std::vector<std::string> methods;
  std::vector<std::string> manifests;
  std::vector<std::shared_ptr<xpc::Connection>> served;
  std::vector<xpc::ReplyHandle> held;  // silent: never answered until the end

  // Each call of the returned function makes a new socket pair, one end served here and the other
  // handed to the self-test. The function holds `this`, so the service must outlive it.
  ModelWorkerAuthorizationSelfTest::Connect connector() {
    return [this] {
      int sockets[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) std::abort();
      auto service = xpc::Connection::openService(
          posix::UniqueFd(sockets[0]), 9,
          [this](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) { handle(method, args, reply); });
      std::lock_guard lock(mutex);
      // Keeps the service end alive after this function returns and lets the destructor close it.
      served.push_back(service);
      return xpc::Connection::openClient(posix::UniqueFd(sockets[1]), 9);
    };
  }
  void handle(const std::string& method, const xpc::Message& args, xpc::ReplyHandle& reply) {
    const std::string body(args.blobs.at(0).begin(), args.blobs.at(0).end());
    std::lock_guard lock(mutex);
    methods.push_back(method);
    // The two requests are encoded differently, so the method name picks the decoder; a name other
    // than the embedding one is read as speech.
    manifests.push_back(method == "executeMLXEmbed:reply:"
                            ? XPCMLXEmbedRequest::fromJson(json::parse(body)).signedManifestJSON
                            : XPCMLXSpeechRequest::decode(body).signedManifestJSON);
    switch (answer) {
      case Answer::refuseUnsigned:
        reply.fail("TolvaneComputeService.VerifiedModelStore.StoreError", 2,
                   "Model worker requires a signed model manifest");
        break;
      case Answer::returnData: {
        xpc::Message data;
        // The three bytes of `[1]`, which the diagnostic later reports as "data=3".
        data.blobs.push_back({'[', '1', ']'});
        reply.reply(std::move(data));
        break;
      }
      case Answer::otherStoreError:
        reply.fail("TolvaneComputeService.VerifiedModelStore.StoreError", 3, "Requested verified model is unavailable");
        break;
      // Moving the handle into `held` keeps it from being destroyed when the handler returns, so
      // the call stays unanswered.
      case Answer::silent: held.push_back(std::move(reply)); break;
    }
  }
  ~ProbeService() {
    for (auto& connection : served) connection->invalidate();
  }
};

TEST(ModelWorkerAuthorizationSelfTestTest, PassesWhenBothProbesAreRefusedForTheMissingSignature) {
  ProbeService service;
  asio::io_context io;
  const auto result = exec::runUntilComplete(
      io, ModelWorkerAuthorizationSelfTest::run(service.connector(), std::make_shared<exec::VirtualClock>()));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.stdoutText,
            "selftest-model-worker-authorization: PASS embedding and MLX speech reject unsigned manifests inside XPC\n");
  EXPECT_EQ(result.stderrText, "");
  // The order matters: embedding is probed first and speech follows only after the expected
  // refusal.
  EXPECT_EQ(service.methods, (std::vector<std::string>{"executeMLXEmbed:reply:", "executeMLXSpeech:reply:"}));
  // Both probes must carry a manifest that has a payload but no signature, as that is what the
  // service is meant to refuse.
  EXPECT_EQ(service.manifests, (std::vector<std::string>(2, R"({"payload":{"models":[]}})")));
}

// Data in reply to an unsigned manifest, or a refusal for another reason, must both count as
// failure.
TEST(ModelWorkerAuthorizationSelfTestTest, AWrongAnswerFailsAfterTheEmbeddingProbeAlone) {
  struct Case {
    ProbeService::Answer answer;
    std::string diagnosticStart;
  } cases[] = {
      {ProbeService::Answer::returnData, "authorization probe: speech=false pid="},
      {ProbeService::Answer::otherStoreError, "authorization probe: speech=false pid="},
  };
  for (const auto& c : cases) {
    ProbeService service;
    service.answer = c.answer;
    asio::io_context io;
    const auto result = exec::runUntilComplete(
        io, ModelWorkerAuthorizationSelfTest::run(service.connector(), std::make_shared<exec::VirtualClock>()));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.stdoutText, "");
    // Only the start is compared, because the process id that follows changes from run to run.
    EXPECT_EQ(result.stderrText.rfind(c.diagnosticStart, 0), 0u) << result.stderrText;
    EXPECT_TRUE(result.stderrText.ends_with("\nselftest-model-worker-authorization: FAIL wrongRejection\n"))
        << result.stderrText;
    EXPECT_EQ(service.methods.size(), 1u) << "the speech probe is not sent";
  }
  ProbeService data;
  data.answer = ProbeService::Answer::returnData;
  asio::io_context io;
  const auto result = exec::runUntilComplete(
      io, ModelWorkerAuthorizationSelfTest::run(data.connector(), std::make_shared<exec::VirtualClock>()));
  // A second run with returned data checks the rest of the diagnostic: the byte count, no file and
  // no error.
  EXPECT_NE(result.stderrText.find(" data=3 file=false no error\n"), std::string::npos) << result.stderrText;
}

TEST(ModelWorkerAuthorizationSelfTestTest, ASilentServiceFailsAtTheThirtySecondDeadline) {
  ProbeService service;
  service.answer = ProbeService::Answer::silent;
  auto clock = std::make_shared<exec::VirtualClock>();
  asio::io_context io;
  auto future = asio::co_spawn(io, ModelWorkerAuthorizationSelfTest::run(service.connector(), clock), asio::use_future);
  // The context runs on its own thread, leaving this one free to move the clock and wait on the
  // future.
  std::thread runner([&] { io.run(); });
  // Polls until the probe has reached the service, so the clock is moved with a call under way.
  // The lock is released before each sleep, or the handler could not record the call.
  while (true) {
    {
      std::lock_guard lock(service.mutex);
      if (!service.methods.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  clock->advance(std::chrono::seconds(29));
  // At 29 s the run must still be waiting; the 50 ms of real time give a wrong early finish the
  // chance to show. One more virtual second reaches the deadline.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::seconds(1));
  const auto result = future.get();
  runner.join();
  EXPECT_EQ(result.exitStatus, 1);
  // A time-out is reported as "transport", apart from the "wrongRejection" of an answer that came
  // but was wrong.
  EXPECT_EQ(result.stderrText, "selftest-model-worker-authorization: FAIL transport\n");
}

}  // namespace
}  // namespace tolvane
