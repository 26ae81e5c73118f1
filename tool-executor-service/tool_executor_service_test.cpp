#include "tool-executor-service/tool_executor_service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "app/Execution/tool_executor_service_protocol.h"
#include "app/Execution/tool_guest_runtime_status.h"
#include "app/Execution/tool_guest_test_bundle.h"
#include "platform/error/domain_error.h"
#include "platform/xpc/service_socket.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

const std::string kSelector(kToolExecutorGuestRuntimeStatusSelector);

posix::UniqueFd openPath(const std::filesystem::path& path) {
  return posix::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

xpc::Message grant(const testing::TempDir& dir, int count = 2) {
  xpc::Message message;
  for (int i = 0; i < count; ++i) message.fds.push_back(openPath(dir.path()));
  return message;
}

std::string recordOf(const xpc::Message& reply) {
  EXPECT_EQ(reply.blobs.size(), 1u);
  return reply.blobs.empty() ? std::string() : std::string(reply.blobs[0].begin(), reply.blobs[0].end());
}

// An in-process service on a socket pair, with checks the test chooses.
class ToolExecutorServiceTest : public ::testing::Test {
 protected:
  void start() {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    service_ = xpc::Connection::openService(
        posix::UniqueFd(pair[1]), toolExecutorServiceMethodTableHash(),
        [this](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
          if (serveToolExecutorCall(gate_, checks_, method, std::move(args), std::move(reply))) ++ended_;
        });
    client_ = xpc::Connection::openClient(posix::UniqueFd(pair[0]), toolExecutorServiceMethodTableHash());
  }
  void TearDown() override {
    if (client_) client_->invalidate();
    if (service_) service_->invalidate();
  }

  DomainError callError(xpc::Message args) {
    try {
      client_->call(kSelector, std::move(args)).get();
    } catch (const DomainError& error) {
      return error;
    }
    ADD_FAILURE() << "the call did not fail";
    return DomainError("", 0, "");
  }

  ToolExecutorProcessGate gate_;
  ToolExecutorChecks checks_;
  std::atomic<int> ended_{0};
  std::atomic<int> validated_{0};
  std::shared_ptr<xpc::Connection> service_;
  std::shared_ptr<xpc::Connection> client_;
  testing::TempDir places_{"tool-places"};
};

TEST_F(ToolExecutorServiceTest, UnsupportedHostAnswersAllFalseWithoutTouchingThePlaces) {
  checks_ = {[] { return false; }, [this](ToolGuestPlaces) { ++validated_; }};
  start();
  const auto reply = client_->call(kSelector, grant(places_)).get();
  EXPECT_EQ(recordOf(reply), ToolGuestRuntimeStatus::serviceOutcome(false).encode());
  EXPECT_EQ(validated_, 0);
  EXPECT_EQ(ended_, 1);
}

TEST_F(ToolExecutorServiceTest, PassingChecksAnswerFiveTrueFlagsAndNoReadyIds) {
  checks_ = {[] { return true; },
             [this](ToolGuestPlaces places) {
               EXPECT_GE(places.bundle.get(), 0);
               EXPECT_GE(places.taskDirectory.get(), 0);
               ++validated_;
             }};
  start();
  const auto record = ToolGuestRuntimeStatus::decode(recordOf(client_->call(kSelector, grant(places_)).get()));
  EXPECT_EQ(record, ToolGuestRuntimeStatus::serviceOutcome(true));
  EXPECT_TRUE(record.validatedReadyWorkloadIDs().empty());
  EXPECT_EQ(validated_, 1);
}

TEST_F(ToolExecutorServiceTest, AFailedCheckIsTheErrorReplyAndStillEndsTheProcess) {
  checks_ = {[] { return true; },
             [](ToolGuestPlaces) {
               throw DomainError("ToolGuestBundleContract", 1,
                                 "Tool Executor VM bundle is not trusted: the VM volume is read-only");
             }};
  start();
  EXPECT_EQ(callError(grant(places_)), DomainError("ToolGuestBundleContract", 1,
                                                   "Tool Executor VM bundle is not trusted: the VM volume is read-only"));
  EXPECT_EQ(ended_, 1);
}

TEST_F(ToolExecutorServiceTest, AnIncompleteGrantIsBusy) {
  checks_ = {[] { return true; }, [this](ToolGuestPlaces) { ++validated_; }};
  start();
  const auto error = callError(grant(places_, 1));
  EXPECT_EQ(error.domain(), kToolExecutorServiceErrorDomain);
  EXPECT_EQ(error.code(), kToolExecutorServiceBusyCode);
  EXPECT_EQ(validated_, 0);
  EXPECT_EQ(ended_, 1);
}

TEST_F(ToolExecutorServiceTest, OnlyTheFirstRequestOfAProcessIsServed) {
  checks_ = {[] { return false; }, [](ToolGuestPlaces) {}};
  start();
  EXPECT_NO_THROW(client_->call(kSelector, grant(places_)).get());
  const auto error = callError(grant(places_));
  EXPECT_EQ(error, DomainError(std::string(kToolExecutorServiceErrorDomain), kToolExecutorServiceBusyCode,
                               std::string(kToolExecutorServiceBusyDescription)));
  // A refused request does not end the process.
  EXPECT_EQ(ended_, 1);
}

TEST(ToolExecutorChecksTest, GrantedPlacesAreValidatedThroughTheirDescriptors) {
  testing::TempDir dir("tool-grant");
  testing::makeTestBundle(dir / "Guest.bundle");
  std::filesystem::create_directory(dir / "tasks");
  ToolGuestPlaces places{openPath(dir / "Guest.bundle"), openPath(dir / "tasks")};
  try {
    ToolExecutorChecks::system(exec::systemClock()).validate(std::move(places));
    FAIL() << "nothing may pass while the clone lifecycle is missing";
  } catch (const DomainError& error) {
    // On a volume without clones the bundle is refused first; elsewhere the
    // missing lifecycle check refuses.
    const std::string text = error.what();
    EXPECT_TRUE(text == "Tool Executor VM bundle is not trusted: the VM volume cannot create disposable file clones" ||
                text.starts_with("Tool Executor task storage is not trusted: ") ||
                text.starts_with("Disposable Tool Executor clone is not trusted: ") ||
                text.starts_with("Tool Executor task storage is not trusted: at least 20 GiB"))
        << text;
  }
}

// The installed form: the real binary, started by the activator, answers one
// request over a real connection with this machine's record and exits 0.
TEST(TolvaneToolExecutorServiceTest, AnswersOneStatusRequestAndExits) {
  testing::TempDir dir("tool-executor");
  testing::TempDir noDevices("no-devices");
  testing::TempDir places("tool-places");
  xpc::ServiceActivator activator(dir / "te.sock", TOOL_EXECUTOR_SERVICE_PATH,
                                  {"--dev-root", noDevices.path().string()});
  const pid_t pid = activator.ensureRunning();
  auto client = xpc::Connection::openClient(activator.connect(), toolExecutorServiceMethodTableHash(),
                                            xpc::PeerRequirement::sameUser(TOOL_EXECUTOR_SERVICE_PATH));
  const auto reply = client->call(kSelector, grant(places)).get();
  EXPECT_EQ(recordOf(reply),
            R"({"version":"tv-tool-guest-status-v5","virtualization_supported":false,"base_bundle_validated":false,)"
            R"("clone_storage_validated":false,"clone_lifecycle_validated":false,"restart_cleanup_validated":false,)"
            R"("guest_provisioned":false,"guest_network_enabled":false,"execution_available":false,)"
            R"("ready_workload_ids":[]})");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolvane
