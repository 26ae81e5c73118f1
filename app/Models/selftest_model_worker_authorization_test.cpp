#include "app/Models/selftest_model_worker_authorization.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "app/Execution/compute_service_link.h"
#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/embedding_contract.h"
#include "app/Execution/mlx_speech_contract.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/scoped_env.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace selftest_model_worker_authorization_test {

// A compute service in this process answering embedding and speech calls the
// way `answer` says; it records what it was sent.
struct ProbeService {
  // Only refuseUnsigned lets the check pass. returnData and otherStoreError end in wrongRejection,
  // and silent ends in transport.
  enum class Answer { refuseUnsigned, returnData, otherStoreError, silent };
  Answer answer = Answer::refuseUnsigned;
  // Guards the vectors below, because in the silent test the connector and the handler run while
  // the test thread looks at `methods`.
  std::mutex mutex;
  std::vector<std::string> methods;
  std::vector<std::string> manifests;
  // Keeps the service ends alive after the connector returns, until the destructor invalidates
  // them.
  std::vector<std::shared_ptr<xpc::Connection>> served;
  std::vector<xpc::ReplyHandle> held;  // silent: never answered until the end

  ModelWorkerAuthorizationSelfTest::Connect connector() {
    // The connector and the handler both capture `this`, so the ProbeService must outlive the run
    // that uses them.
    return [this] {
      int sockets[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) std::abort();
      // Each end of the pair is handed to a UniqueFd, which owns it from then on, so nothing here
      // closes a socket by hand.
      auto service = xpc::Connection::openService(
          posix::UniqueFd(sockets[0]), 9,
          [this](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) { handle(method, args, reply); });
      std::lock_guard lock(mutex);
      served.push_back(service);
      return xpc::Connection::openClientAsync(posix::UniqueFd(sockets[1]), 9);
    };
  }
  void handle(const std::string& method, const xpc::Message& args, xpc::ReplyHandle& reply) {
    // The probe sends its encoded request as the first blob; `at` throws if there is none.
    const std::string body(args.blobs.at(0).begin(), args.blobs.at(0).end());
    std::lock_guard lock(mutex);
    methods.push_back(method);
    // The two requests are decoded differently, and any method other than the embedding one is
    // taken as speech.
    manifests.push_back(method == "executeMLXEmbed:reply:"
                            ? XPCMLXEmbedRequest::fromJson(json::parse(body)).signedManifestJSON
                            : XPCMLXSpeechRequest::decode(body).signedManifestJSON);
    switch (answer) {
      case Answer::refuseUnsigned:
        // The domain carries a module prefix, which exercises the probe's match by suffix; 2 is
        // the code it expects for signedManifestRequired.
        reply.fail("TolvaneComputeService.VerifiedModelStore.StoreError", 2,
                   "Model worker requires a signed model manifest");
        break;
      case Answer::returnData: {
        xpc::Message data;
        data.blobs.push_back({'[', '1', ']'});
        reply.reply(std::move(data));
        break;
      }
      case Answer::otherStoreError:
        // Uses the same domain as the real refusal, so the code 3 alone must make the probe reject
        // it.
        reply.fail("TolvaneComputeService.VerifiedModelStore.StoreError", 3, "Requested verified model is unavailable");
        break;
      case Answer::silent: held.push_back(std::move(reply)); break;
    }
  }
  ~ProbeService() {
    // Done before the members go away, because the handlers still point at this object.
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
  // Shows the order as well as the count: the embedding request comes first, and each request
  // carries the unsigned manifest unchanged.
  EXPECT_EQ(service.methods, (std::vector<std::string>{"executeMLXEmbed:reply:", "executeMLXSpeech:reply:"}));
  EXPECT_EQ(service.manifests, (std::vector<std::string>(2, R"({"payload":{"models":[]}})")));
}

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
    // rfind with position 0 looks only at the start of the text, so it serves as a prefix test.
    EXPECT_EQ(result.stderrText.rfind(c.diagnosticStart, 0), 0u) << result.stderrText;
    EXPECT_TRUE(result.stderrText.ends_with("\nselftest-model-worker-authorization: FAIL wrongRejection\n"))
        << result.stderrText;
    EXPECT_EQ(service.methods.size(), 1u) << "the speech probe is not sent";
  }
  // Runs the data answer once more to check the measured size: the blob "[1]" is three bytes, and
  // a normal reply leaves no error to print.
  ProbeService data;
  data.answer = ProbeService::Answer::returnData;
  asio::io_context io;
  const auto result = exec::runUntilComplete(
      io, ModelWorkerAuthorizationSelfTest::run(data.connector(), std::make_shared<exec::VirtualClock>()));
  EXPECT_NE(result.stderrText.find(" data=3 file=false no error\n"), std::string::npos) << result.stderrText;
}

TEST(ModelWorkerAuthorizationSelfTestTest, ASilentServiceFailsAtTheThirtySecondDeadline) {
  ProbeService service;
  service.answer = ProbeService::Answer::silent;
  auto clock = std::make_shared<exec::VirtualClock>();
  asio::io_context io;
  // The check runs on its own thread because this one has to move the clock while the probe is
  // still waiting.
  auto future = asio::co_spawn(io, ModelWorkerAuthorizationSelfTest::run(service.connector(), clock), asio::use_future);
  std::thread runner([&] { io.run(); });
  // The probe fixes its deadline before it sends the request, so a recorded method proves that the
  // deadline is set. Advancing sooner could put it too late: 29 seconds added beforehand would
  // move it from 30 to 59.
  while (true) {
    {
      std::lock_guard lock(service.mutex);
      if (!service.methods.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // At 29 seconds the result must still be pending, which the short real wait confirms; one more
  // second reaches the deadline exactly.
  clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::seconds(1));
  const auto result = future.get();
  runner.join();
  EXPECT_EQ(result.exitStatus, 1);
  // The missing reply is thrown as transport before any diagnostic is written, so the FAIL line
  // stands alone.
  EXPECT_EQ(result.stderrText, "selftest-model-worker-authorization: FAIL transport\n");
}

// The check as the program entry runs it, against the service binary as built
// here, each probe on a connection to a freshly activated process. Where the
// service runs both model workers (LibTorch built), each refuses the unsigned
// manifest inside the worker and the check passes. A job method the service
// does not run answers unsupportedRunner, which is not the refusal the check
// asks for, so the check fails on that probe (and, when the embedding probe
// fails, sends no speech probe).
TEST(ModelWorkerAuthorizationSelfTestTest, AgainstTheServiceBinaryOnlyTheSignatureRefusalCounts) {
  testing::TempDir dir("selftest-authorization");
  // Both variables are set before the service is started, so the spawned process inherits them and
  // looks for its files under the test's directory.
  files::testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  files::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  std::ostringstream out;
  std::ostringstream err;
  // A real service needs real time, so this run uses the system clock and a silent service would
  // hold it for 30 seconds.
  const int status = ModelWorkerAuthorizationSelfTest::runCommand(
      out, err, exec::systemClock(), activatedComputeServiceConnector(COMPUTE_SERVICE_PATH, dir / "cs.sock"));

  const bool embeddingRuns = SERVICE_RUNS_TEXT_EMBEDDING;
  const bool speechRuns = SERVICE_RUNS_SPEECH_SYNTHESIS;
  if (embeddingRuns && speechRuns) {
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(out.str(),
              "selftest-model-worker-authorization: PASS embedding and MLX speech reject unsigned manifests inside XPC\n");
    EXPECT_EQ(err.str(), "");
    return;
  }
  // The first probe the service cannot run is the one that fails.
  const std::string failingProbe = embeddingRuns ? "speech=true" : "speech=false";
  // Built in the same "domain:code" form that the probe writes into its diagnostic line.
  const std::string unsupported =
      std::string(kComputeServiceErrorDomain) + ":" + std::to_string(static_cast<int>(ComputeServiceError::unsupportedRunner));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str(), "");
  const std::string text = err.str();
  const std::string start = "authorization probe: " + failingProbe + " pid=";
  ASSERT_EQ(text.rfind(start, 0), 0u) << text;
  // The pid differs from run to run, so it is cut out and checked on its own. In "pid=4321 data=0"
  // the search starts at the 4 and stops at the space after the 1.
  const std::size_t pidEnd = text.find(' ', start.size());
  ASSERT_NE(pidEnd, std::string::npos);
  EXPECT_GT(std::stoi(text.substr(start.size(), pidEnd - start.size())), 0) << "the peer is the spawned service";
  // Begins with the space found at `pidEnd`, so the comparison carries on exactly where the pid
  // ends.
  const std::string refusal = " data=0 file=false " + unsupported + " ";
  EXPECT_EQ(text.substr(pidEnd, refusal.size()), refusal) << text;
  EXPECT_TRUE(text.ends_with(" error 3.)\nselftest-model-worker-authorization: FAIL wrongRejection\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "one diagnostic line and one FAIL line";
}

}  // namespace selftest_model_worker_authorization_test
}  // namespace tolvane
