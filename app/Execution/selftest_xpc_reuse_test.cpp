/*
 * Tests the reuse check against a service inside the test process and against the real binary.
 * RerankService answers over socket pairs and can be told to break one property at a time, while a
 * virtual clock makes the measured times exact. Requests arrive on the IPC thread while the check
 * runs on the test's io_context, so the service guards its shared state with a mutex. The
 * remaining test covers the texts and the rounding used in the verdict.
 */
#include "app/Execution/selftest_xpc_reuse.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>

#include "app/Execution/compute_service_protocol.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_socket.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace selftest_xpc_reuse_test {

// A service in this process that speaks the rerank and generic-route records;
// each fault switch breaks one property the check must catch.
struct RerankService {
  bool genericAnswersData = false;
  bool answerWithAnotherTaskID = false;
  bool leakPreviousMarker = false;
  std::chrono::microseconds secondRequestTakes{0};
  // May stay null, in which case answer never advances the time.
  exec::VirtualClock* clock = nullptr;

  // Guards previousMarker and served, which are touched from the connecting side and from the
  // request handlers.
  std::mutex mutex;
  std::string previousMarker;
  std::vector<std::shared_ptr<xpc::Connection>> served;

  XPCReuseSelfTest::Connect connector() {
    return [this] {
      int sockets[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) std::abort();
      // The service end captures this, so the RerankService must outlive its connections. Both
      // ends are given the same 9 where the real command passes computeServiceMethodTableHash().
      auto service = xpc::Connection::openService(
          posix::UniqueFd(sockets[0]), 9,
          [this](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) { answer(method, args, reply); });
      {
        std::lock_guard lock(mutex);
        // Keeps the service end alive after this function returns and lets the destructor close
        // it.
        served.push_back(service);
      }
      // Not under the lock: the service's handlers take it, and they run on
      // the IPC thread that must also answer this connection's hello.
      return xpc::Connection::openClient(posix::UniqueFd(sockets[1]), 9);
    };
  }

  void answer(const std::string& method, const xpc::Message& args, xpc::ReplyHandle& reply) {
    if (method == "execute:reply:") {
      if (!genericAnswersData) {
        // The error's domain is not the transport's, so the check accepts it as a refusal, and no
        // data is sent with it.
        reply.fail(kComputeServiceErrorDomain, 3, "unsupported");
        return;
      }
      xpc::Message data;
      data.blobs.push_back({'{', '}'});
      reply.reply(std::move(data));
      return;
    }
    const auto request = XPCRerankRequest::fromJson(
        json::parse(std::string(args.blobs.at(0).begin(), args.blobs.at(0).end())));
    // The JSON is put together without escaping. That works because the markers consist only of
    // letters, digits and hyphens.
    std::string inline_ = R"({"results":[{"index":0,"document":")" + request.documents.at(0);
    {
      std::lock_guard lock(mutex);
      // The first request finds no previous marker and is answered correctly. B's answer then
      // carries A's marker as well, which containsOnly must reject.
      if (leakPreviousMarker && !previousMarker.empty()) inline_ += " " + previousMarker;
      previousMarker = request.documents.at(0);
    }
    inline_ += R"("}]})";
    // Only B moves the clock, and it does so before the reply is sent, so the delay falls inside
    // B's measured time and A still measures 0 ms.
    if (clock && request.taskID.rfind("reuse_b_", 0) == 0) clock->advance(secondRequestTakes);
    // Generated ids have a letter, an underscore and a UUID after "reuse_", and the letters run
    // from a to d, so "reuse_x" can match none of them.
    const XPCRerankResponse response{answerWithAnotherTaskID ? "reuse_x" : request.taskID, inline_, 0.01,
                                     std::string(XPCRerankResponse::kEngineUsed), 1};
    const std::string body = response.encode();
    xpc::Message data;
    data.blobs.emplace_back(body.begin(), body.end());
    reply.reply(std::move(data));
  }

  // Closes the service ends, whose handlers point back to this object, before its members are
  // destroyed.
  ~RerankService() {
    for (auto& connection : served) connection->invalidate();
  }
};

XPCReuseSelfTest::Result runAgainst(RerankService& service, exec::Clock& clock) {
  asio::io_context io;
  return exec::runUntilComplete(io, XPCReuseSelfTest::run(service.connector(), clock));
}

TEST(XPCReuseSelfTestTest, PassesAgainstAServiceThatKeepsRequestsApart) {
  RerankService service;
  exec::VirtualClock clock;
  service.clock = &clock;
  // 4.9994 seconds is just under the bound of 5. It is 4999.4 ms, which rounds to the 4999 in the
  // expected line.
  service.secondRequestTakes = std::chrono::microseconds(4'999'400);
  const auto result = runAgainst(service, clock);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.line, "selftest-xpc-reuse: PASS first=0ms second=4999ms concurrent=clean isolation=clean");
}

TEST(XPCReuseSelfTestTest, EachFaultFailsWithItsOwnText) {
  struct Case {
    std::string name;
    std::function<void(RerankService&)> fault;
    std::string line;
  };
  // Each fault leads to a different line. The delay case sits exactly on the bound: 5.0 is not
  // less than 5.0, so it must fail and show 5000ms.
  const std::vector<Case> cases = {
      {"generic route answers data", [](auto& s) { s.genericAnswersData = true; },
       "selftest-xpc-reuse: FAIL generic route did not fail closed"},
      {"another task id", [](auto& s) { s.answerWithAnotherTaskID = true; },
       "selftest-xpc-reuse: FAIL compute service returned a malformed response"},
      {"a marker of another request", [](auto& s) { s.leakPreviousMarker = true; },
       "selftest-xpc-reuse: FAIL cross-request isolation assertion failed"},
      {"second request takes 5 s", [](auto& s) { s.secondRequestTakes = std::chrono::seconds(5); },
       "selftest-xpc-reuse: FAIL second request exceeded latency bound (5000ms)"},
  };
  for (const Case& c : cases) {
    // A new service and clock for each case, so neither a remembered marker nor advanced time
    // carries over to the next.
    RerankService service;
    exec::VirtualClock clock;
    service.clock = &clock;
    c.fault(service);
    const auto result = runAgainst(service, clock);
    EXPECT_EQ(result.exitStatus, 1) << c.name;
    EXPECT_EQ(result.line, c.line) << c.name;
  }
}

TEST(XPCReuseSelfTestTest, DescriptionsNeverShowForeignErrorText) {
  // The domain, code and message of a foreign error must all be missing from the text, so the
  // whole string is compared.
  EXPECT_EQ(XPCReuseSelfTest::safeDescription(std::make_exception_ptr(xpc::IpcError("X", 7, "secret detail"))),
            "compute service request failed");
  EXPECT_EQ(XPCReuseSelfTest::safeDescription(std::make_exception_ptr(
                XPCReuseSelfTest::SelfTestError(XPCReuseSelfTest::Failure::connectionInterrupted))),
            "connection interrupted before reply");
  // 4.9994 seconds is 4999.4 ms and rounds down; 0.0005 seconds is half a millisecond and rounds
  // up to 1.
  EXPECT_EQ(XPCReuseSelfTest::milliseconds(4.9994), 4999);
  EXPECT_EQ(XPCReuseSelfTest::milliseconds(0.0005), 1);
}

// The service binary as built today runs no rerank job: the check must end
// with a clean FAIL line, not hang or crash.
TEST(XPCReuseSelfTestTest, AgainstTheServiceBinaryEndsWithOneLine) {
  testing::TempDir dir("reuse");
  const char* previous = std::getenv("TMPDIR");
  // Copied before setenv, because changing the variable may invalidate the pointer that getenv
  // returned.
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  xpc::ServiceActivator activator(dir / "cs.sock", COMPUTE_SERVICE_PATH);
  asio::io_context io;
  const auto result = exec::runUntilComplete(
      io, XPCReuseSelfTest::run(
              [&] {
                // The activator is shared by reference across the calls, so a service it has
                // started can serve the later connections too.
                return xpc::Connection::openClient(activator.connect(), computeServiceMethodTableHash(),
                                                   xpc::PeerRequirement::sameUser(COMPUTE_SERVICE_PATH));
              },
              *exec::systemClock()));
  // Later tests in this process see the environment as it was. A variable that was not set is
  // removed again, which differs from setting it to an empty string.
  if (previous) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_EQ(result.exitStatus, 1);
  // The generic text shows that the error was not one of the check's own failures, so its details
  // stay out of the line.
  EXPECT_EQ(result.line, "selftest-xpc-reuse: FAIL compute service request failed");
}

}  // namespace selftest_xpc_reuse_test
}  // namespace tolvane
