/*
 * Drives the accept loop over a real Unix socket, with its delays on a virtual clock, to check
 * that waiting does not hold its thread. The fixture runs the loop on one background thread, while
 * the test thread connects peers, posts probes to the same context and moves time by hand. Before
 * each advance a test waits until the loop's sleep is registered on the clock, since time moved
 * earlier would not count towards it.
 */
#include "platform/xpc/service_listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/exec/sleep.h"
#include "platform/exec/virtual_clock.h"
#include "platform/xpc/service_socket.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/process/sanitized_build.h"

namespace tolvane::xpc {
namespace {

using namespace std::chrono_literals;

// A listener whose loop runs on one thread of its own context, with its
// back-off on a virtual clock. Admission counts the peers that reached it.
class ServiceListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both admissions used here refuse, so no connection is opened and the table hash 7 plays no
    // part.
    listener_ = std::make_unique<ServiceListener>(bindServiceSocket(dir_ / "svc.sock"), 7, PeerRequirement::sameUser(),
                                                  ServiceOptions{Timers{io_.get_executor(), clock_}, {}});
  }
  void TearDown() override {
    // The loop does not end by itself; stopping the context makes run() return so that the thread
    // can be joined. A test that skips before start() has no thread.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start(ServiceListener::AdmitAsync admit) {
    asio::co_spawn(io_, listener_->serve(std::move(admit)), asio::detached);
    thread_ = std::thread([this] {
      // Keeps run() going at moments when the context has nothing pending, such as a sleep held
      // only by the virtual clock.
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }
  // True when other work on the loop's only thread runs within 5 s.
  bool loopThreadIsFree() {
    // The handler can run only if the loop has suspended; a blocked thread would let the wait time
    // out.
    auto ran = asio::post(io_, asio::use_future);
    return ran.wait_for(5s) == std::future_status::ready;
  }
  bool waitFor(const std::function<bool()>& condition) {
    // Polls in real time, up to 5000 sleeps of 1 ms, then tests the condition a last time.
    for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
    return condition();
  }
  posix::UniqueFd connectPeer() { return connectServiceSocket(dir_ / "svc.sock"); }

  testing::TempDir dir_{"service-listener"};
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  std::unique_ptr<ServiceListener> listener_;
  // Declared after `listener_` and so destroyed before it: a suspended loop still held by the
  // context refers to the listener.
  asio::io_context io_;
  std::thread thread_;
  std::atomic<int> admitted_{0};
};

asio::awaitable<std::optional<ServiceListener::Admission>> countAndRefuse(std::atomic<int>* admitted) {
  ++*admitted;
  co_return std::nullopt;
}

// Admission that waits (as a claim does) on the clock before it refuses.
asio::awaitable<std::optional<ServiceListener::Admission>> waitThenRefuse(std::shared_ptr<exec::Clock> clock,
                                                                          std::atomic<int>* admitted) {
  co_await exec::sleep(*clock, 3s, exec::CancelToken());
  ++*admitted;
  co_return std::nullopt;
}

TEST_F(ServiceListenerTest, WaitingForPeersAndForAdmissionLeavesTheThreadFree) {
  start([this] { return waitThenRefuse(clock_, &admitted_); });
  EXPECT_TRUE(loopThreadIsFree()) << "the loop holds its thread while no peer comes";
  auto first = connectPeer();
  ASSERT_TRUE(waitFor([&] { return clock_->sleeperCount() == 1; }));
  EXPECT_TRUE(loopThreadIsFree()) << "the loop holds its thread while admission waits";
  // Connects while the first admission is still asleep, so this peer waits in the listen backlog.
  auto second = connectPeer();
  clock_->advance(3s);
  // The one sleeper is now the second peer's admission, which began only after the first had
  // answered.
  ASSERT_TRUE(waitFor([&] { return admitted_ == 1 && clock_->sleeperCount() == 1; }))
      << "the next peer is admitted once the first admission has ended";
  clock_->advance(3s);
  EXPECT_TRUE(waitFor([&] { return admitted_ == 2; }));
}

// Fills every free descriptor number under a lowered limit, so that the
// next accept fails with EMFILE; gives them back on reset().
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Only the soft limit is lowered, so an unprivileged process can raise it again.
    rlimit lowered = saved_;
    // The limit is one above the largest number allowed: with 20 as the highest open, it becomes
    // 28 and 27 is the last to be handed out.
    lowered.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 8);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // open() takes the lowest free number, so gaps are filled as well before it fails.
    for (;;) {
      posix::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) break;
      fillers_.push_back(std::move(fd));
    }
  }
  ~DescriptorExhaustion() { reset(); }
  // May run twice, by hand and from the destructor; the second run finds no fillers and sets the
  // same limit.
  void reset() {
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  static int highestOpenDescriptor() {
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    return highest;
  }
  rlimit saved_{};
  std::vector<posix::UniqueFd> fillers_;
};

TEST_F(ServiceListenerTest, AcceptBacksOffOnTheClockWhileDescriptorsAreExhaustedAndRecovers) {
  if (testing::kSanitizedBuild) GTEST_SKIP() << testing::kNeedsFreeDescriptors;
  start([this] { return countAndRefuse(&admitted_); });
  // The probe queues behind the loop's start, so the loop has done its setup before descriptors
  // run out.
  ASSERT_TRUE(loopThreadIsFree());
  // The peer's own end is made before the exhaustion, and connects after it.
  posix::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(peer);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (dir_ / "svc.sock").c_str(), sizeof(address.sun_path) - 1);
  DescriptorExhaustion exhausted;
  // Succeeds without an accept, because the kernel queues the peer in the backlog; the loop's
  // accept4 is what fails.
  ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_TRUE(waitFor([&] { return clock_->sleeperCount() == 1; })) << "no back-off after a failed accept";
  const auto start = clock_->monotonicNow();
  EXPECT_EQ(*clock_->nextDeadline() - start, ServiceListener::kFirstBackoff);
  EXPECT_TRUE(loopThreadIsFree()) << "the back-off holds the loop's thread";
  clock_->advance(ServiceListener::kFirstBackoff);
  // The failed accept left the peer queued, so the retry after 10 ms meets it again and the delay
  // becomes 20 ms.
  ASSERT_TRUE(waitFor([&] {
    const auto next = clock_->nextDeadline();
    return next && *next - clock_->monotonicNow() == 2 * ServiceListener::kFirstBackoff;
  })) << "a second failure doubles the back-off";
  EXPECT_EQ(admitted_, 0);
  exhausted.reset();
  // No new peer connects: the one admitted now has been in the queue since the first failure.
  clock_->advance(2 * ServiceListener::kFirstBackoff);
  EXPECT_TRUE(waitFor([&] { return admitted_ == 1; })) << "accepting resumes once descriptors are free";
}

}  // namespace
}  // namespace tolvane::xpc
