#include "app/Execution/tool_executor_capability_broker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/Execution/tool_executor_service_protocol.h"
#include "app/Execution/tool_guest_runtime_status.h"
#include "app/Execution/tool_guest_test_bundle.h"
#include "platform/exec/io_test_support.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_socket.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace tool_executor_capability_broker_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

ToolGuestRuntimeStatus readyStatus(Ids ids) {
  auto status = ToolGuestRuntimeStatus::serviceOutcome(true);
  status.guestProvisioned = true;
  status.executionAvailable = true;
  status.executorProfileDigest = "sha256:" + std::string(64, 'a');
  status.readyWorkloadIDs = std::move(ids);
  return status;
}

xpc::Message blob(const std::string& text) {
  xpc::Message message;
  message.blobs.emplace_back(text.begin(), text.end());
  return message;
}

// The owner has chosen a bundle and a task directory; the service is a
// stand-in on a real socket that answers as the test says.
class ToolExecutorCapabilityBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ToolGuestStorageAuthorization::chooseBundle(selection_, bundle_, testing::cloneCapableVolume));
    ASSERT_TRUE(ToolGuestCloneStorageAuthorization::chooseDirectory(selection_, tasks_, testing::cloneCapableVolume));
  }
  void TearDown() override {
    if (service_) service_->invalidate();
  }

  // Each connection is answered by `answer`, which sees the granted places.
  void serve(std::function<void(xpc::Message&, xpc::ReplyHandle&)> answer) { answer_ = std::move(answer); }

  ToolExecutorCapabilityBroker::Context context() {
    ToolExecutorCapabilityBroker::Context context;
    context.selection = &selection_;
    context.probe = testing::cloneCapableVolume;
    context.clock = clock_;
    context.connect = [this] {
      ++connects_;
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
      service_ = xpc::Connection::openService(
          posix::UniqueFd(pair[1]), toolExecutorServiceMethodTableHash(),
          [this](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
            EXPECT_EQ(method, kToolExecutorGuestRuntimeStatusSelector);
            answer_(args, reply);
            if (!reply.answered()) held_.push_back(std::move(reply));
          });
      return posix::UniqueFd(pair[0]);
    };
    return context;
  }

  Ids ask() { return exec::runUntilComplete(io_, ToolExecutorCapabilityBroker::readyWorkloadIDs(context())); }

  // Lets the losing side of the reply race end, and the reactors' own
  // descriptors exist (this io_context's and the IPC threads', which start
  // with the first connection), so that counts of open descriptors compare.
  void settle() {
    {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      auto service = xpc::Connection::openService(posix::UniqueFd(pair[1]), 1, [](auto&&...) {});
      xpc::Connection::openClient(posix::UniqueFd(pair[0]), 1)->invalidate();
    }
    asio::steady_timer timer(io_, 1ms);
    timer.async_wait([](auto) {});
    for (int i = 0; i < 20; ++i) {
      exec::testing::drain(io_);
      std::this_thread::sleep_for(1ms);
    }
  }

  testing::TempDir dir_{"tool-broker"};
  testing::TestPlaces places_{dir_.path()};
  fs::path bundle_ = places_.bundle;
  fs::path tasks_ = places_.tasks;
  defaults::Defaults settings_{dir_ / "defaults.json"};
  ToolGuestStorageSelection selection_{settings_};
  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  std::function<void(xpc::Message&, xpc::ReplyHandle&)> answer_;
  std::shared_ptr<xpc::Connection> service_;
  std::vector<xpc::ReplyHandle> held_;
  std::atomic<int> connects_{0};
};

TEST_F(ToolExecutorCapabilityBrokerTest, OnlyAFullyReadyRecordAdmitsIds) {
  const struct {
    const char* what;
    std::function<void(xpc::ReplyHandle&)> reply;
    Ids expected;
  } cases[] = {
      {"ready", [](auto& r) { r.reply(blob(readyStatus({"xctest_runner", "notarize"}).encode())); },
       {"notarize", "xctest_runner"}},
      {"with network",
       [](auto& r) {
         auto status = readyStatus({"notarize"});
         status.guestNetworkEnabled = true;
         r.reply(blob(status.encode()));
       },
       {}},
      {"an unknown id", [](auto& r) { r.reply(blob(readyStatus({"notarize", "shell"}).encode())); }, {}},
      {"the service's own record", [](auto& r) { r.reply(blob(ToolGuestRuntimeStatus::serviceOutcome(true).encode())); },
       {}},
      {"an error", [](auto& r) { r.fail("ToolExecutorServiceError", 1, "busy"); }, {}},
      {"no data", [](auto& r) { r.reply(xpc::Message{}); }, {}},
      {"a JSON array", [](auto& r) { r.reply(blob("[]")); }, {}},
      {"65,537 bytes", [](auto& r) { r.reply(blob(std::string(65'537, ' '))); }, {}},
  };
  settle();
  const auto before = openDescriptorCount();
  for (const auto& c : cases) {
    serve([&](xpc::Message& args, xpc::ReplyHandle& reply) {
      // The two grants arrive as descriptors of exactly the chosen places.
      EXPECT_EQ(args.fds.size(), 2u);
      if (args.fds.size() == 2) {
        EXPECT_EQ(identityAt(args.fds[0].get(), "")->inode, identityAt(AT_FDCWD, bundle_.c_str())->inode);
        EXPECT_EQ(identityAt(args.fds[1].get(), "")->inode, identityAt(AT_FDCWD, tasks_.c_str())->inode);
      }
      c.reply(reply);
    });
    EXPECT_EQ(ask(), c.expected) << c.what;
    service_->invalidate();
    service_->waitClosed();
    service_.reset();
    settle();
  }
  // Both grants are released on every path.
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(ToolExecutorCapabilityBrokerTest, AnAnswerForPlacesThatChangedMeanwhileIsDropped) {
  serve([&](xpc::Message&, xpc::ReplyHandle& reply) {
    ToolGuestCloneStorageAuthorization::chooseDirectory(selection_, tasks_, testing::cloneCapableVolume);
    reply.reply(blob(readyStatus({"notarize"}).encode()));
  });
  EXPECT_EQ(ask(), Ids{});
}

TEST_F(ToolExecutorCapabilityBrokerTest, NoGrantMeansNoQuestion) {
  selection_.resetAuthorizations();
  EXPECT_EQ(ask(), Ids{});
  EXPECT_EQ(connects_, 0);
  // A stale directory grant stops the bundle's lease too.
  ASSERT_TRUE(ToolGuestStorageAuthorization::chooseBundle(selection_, bundle_, testing::cloneCapableVolume));
  ASSERT_TRUE(ToolGuestCloneStorageAuthorization::chooseDirectory(selection_, tasks_, testing::cloneCapableVolume));
  fs::remove(tasks_);
  fs::create_directory(tasks_);
  ::chmod(tasks_.c_str(), 0700);
  settle();
  const auto before = openDescriptorCount();
  EXPECT_EQ(ask(), Ids{});
  EXPECT_EQ(connects_, 0);
  EXPECT_EQ(openDescriptorCount(), before);
}

// A service that never answers: the question ends at the minute, not before.
TEST_F(ToolExecutorCapabilityBrokerTest, ASilentServiceIsGivenUpAfterAMinute) {
  serve([](xpc::Message&, xpc::ReplyHandle&) {});
  settle();
  const auto before = openDescriptorCount();
  std::optional<Ids> result;
  const auto replyDue = clock_->monotonicNow() + ToolExecutorCapabilityBroker::kReplyDeadline;
  asio::co_spawn(io_, ToolExecutorCapabilityBroker::readyWorkloadIDs(context()),
                 [&](std::exception_ptr, Ids ids) { result = std::move(ids); });
  // The hello's wait runs on the same clock: time moves only once the call is out.
  for (int i = 0; i < 500 && !clock_->hasSleeperBetween(replyDue, replyDue); ++i) {
    exec::testing::drain(io_);
    std::this_thread::sleep_for(2ms);
  }
  clock_->advance(ToolExecutorCapabilityBroker::kReplyDeadline - 1ms);
  for (int i = 0; i < 20; ++i) {
    exec::testing::drain(io_);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(result) << "gave up before the deadline";
  clock_->advance(1ms);
  for (int i = 0; i < 500 && !result; ++i) {
    exec::testing::drain(io_);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, Ids{});
  held_.clear();
  service_->invalidate();
  service_->waitClosed();
  service_.reset();
  settle();
  EXPECT_EQ(openDescriptorCount(), before);
}

// The installed service, started on demand the way the app starts it: on
// this machine (no usable KVM for a guest) it answers that nothing is ready.
TEST(ToolExecutorCapabilityBrokerServiceTest, TheInstalledServiceAnswersThatNothingIsReady) {
  testing::TempDir dir("tool-broker-service");
  testing::TempDir noDevices("no-devices");
  const testing::TestPlaces places(dir.path());
  defaults::Defaults settings(dir / "defaults.json");
  ToolGuestStorageSelection selection(settings);
  ASSERT_TRUE(ToolGuestStorageAuthorization::chooseBundle(selection, places.bundle, testing::cloneCapableVolume));
  ASSERT_TRUE(ToolGuestCloneStorageAuthorization::chooseDirectory(selection, places.tasks, testing::cloneCapableVolume));

  xpc::ServiceActivator activator(dir / "te.sock", TOOL_EXECUTOR_SERVICE_PATH,
                                  {"--dev-root", noDevices.path().string()});
  pid_t pid = -1;
  ToolExecutorCapabilityBroker::Context context;
  context.selection = &selection;
  context.probe = testing::cloneCapableVolume;
  context.clock = exec::systemClock();
  context.service = xpc::PeerRequirement::sameUser(TOOL_EXECUTOR_SERVICE_PATH);
  context.connect = [&] {
    pid = activator.ensureRunning();
    return activator.connect();
  };
  // Run to the end: the IPC thread holds work on `io` for a moment after each
  // answer, and `io` goes before it at the end of the test.
  asio::io_context io;
  EXPECT_EQ(exec::runToEnd(io, ToolExecutorCapabilityBroker::readyWorkloadIDs(context)), Ids{});
  ASSERT_GT(pid, 0);
  // The activator reaps its services; it reports how this one ended.
  EXPECT_EQ(activator.waitForExit(pid, std::chrono::seconds(30)), 0);
  // A wrong service program is refused at the hello: still nothing ready.
  context.service = xpc::PeerRequirement::sameUser("/bin/sh");
  EXPECT_EQ(exec::runToEnd(io, ToolExecutorCapabilityBroker::readyWorkloadIDs(context)), Ids{});
}

}  // namespace tool_executor_capability_broker_test
}  // namespace tolvane
