/*
 * Checks the two text parsers against tables of literal inputs, then runs the watch itself against
 * an io_context on its own thread. The watch tests pass a handler that counts its calls under a
 * mutex, and the test thread waits on a condition variable for the count. One of them takes
 * whatever signal the machine offers and is skipped when there is none. The other raises its own
 * POLLPRI events, so it needs only loopback TCP.
 */
#include "compute-service/memory_pressure_source.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tolvane {
namespace memory_pressure_source_test {

TEST(MemoryPressureSourceTest, LimitEventsSumsTheLimitCounters) {
  // The first row gives 2 + 3 + 1 = 6, so oom_kill stays out of the sum. Counters present at 0
  // give 0, not nothing, and a counter without a number is passed over: "high x" beside "max 1"
  // gives 1.
  const struct {
    const char* text;
    std::optional<unsigned long long> expected;
  } cases[] = {
      {"low 0\nhigh 2\nmax 3\noom 1\noom_kill 9\n", 6},
      {"low 7\nhigh 0\nmax 0\noom 0\noom_kill 0\noom_group_kill 0\n", 0},
      {"high 5", 5},
      {"low 4\noom_kill 2\n", std::nullopt},
      {"high x\nmax 1\n", 1},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryPressureSource::limitEvents(c.text), c.expected) << c.text;
}

TEST(MemoryPressureSourceTest, MemoryEventsPathFollowsTheUnifiedHierarchyOnly) {
  // The "0::" line is found after v1 lines too, the root path must not produce a double slash, and
  // a path containing ".." gives nothing.
  const struct {
    const char* cgroup;
    std::optional<std::string> expected;
  } cases[] = {
      {"0::/system.slice/tolvane-compute-service@1000.service\n",
       "/sys/fs/cgroup/system.slice/tolvane-compute-service@1000.service/memory.events"},
      {"0::/\n", "/sys/fs/cgroup/memory.events"},
      {"4:memory:/docker/abc\n1:cpu:/\n", std::nullopt},
      {"4:memory:/x\n0::/user.slice\n", "/sys/fs/cgroup/user.slice/memory.events"},
      {"0::/../escape\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryPressureSource::memoryEventsPath(c.cgroup), c.expected) << c.cgroup;
}

// The executor the service watches on: an io_context on a thread of its own.
class MemoryPressureSourceWatchTest : public ::testing::Test {
 protected:
  // The guard goes first: while it holds work, run() does not return and join() would block.
  ~MemoryPressureSourceWatchTest() override {
    work_.reset();
    runner_.join();
  }
  // Waits (briefly, in real time) until `count` events were seen.
  bool seen(int count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so events that arrived earlier still count.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return events_ >= count; });
  }
  MemoryPressureSource::Handler counter() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++events_;
      changed_.notify_all();
    };
  }
  int events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_{[this] { io_.run(); }};
  std::mutex mutex_;
  std::condition_variable changed_;
  int events_ = 0;
};

TEST_F(MemoryPressureSourceWatchTest, StartsWhereTheSystemOffersASignalAndStopsCleanly) {
  auto source = MemoryPressureSource::start(io_.get_executor(), counter());
  if (!source) GTEST_SKIP() << "neither a pressure trigger nor a cgroup v2 memory.events here";
  EXPECT_TRUE(source->kind() == "psi" || source->kind() == "cgroup") << source->kind();
  source.reset();
  SUCCEED();
}

TEST_F(MemoryPressureSourceWatchTest, EverySignalCallsTheHandlerUntilTheSourceStops) {
  // TCP urgent data over loopback raises POLLPRI, as a pressure trigger does.
  posix::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // Port 0 let the kernel pick a free port; this reads it back for connect().
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  posix::UniqueFd sender(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  posix::UniqueFd watched(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(watched);

  // The handler takes the urgent byte, as a wait on a trigger takes its event.
  // A second descriptor keeps the socket open once the source closed its own.
  posix::UniqueFd kept(::dup(watched.get()));
  // The duplicate refers to the same socket, so reading from it also clears the urgent state seen
  // on the watched descriptor.
  const int receiver = kept.get();
  auto count = counter();
  auto source = MemoryPressureSource::watch(io_.get_executor(), "psi", std::move(watched), [receiver, count] {
    char urgent;
    ::recv(receiver, &urgent, 1, MSG_OOB);
    // Counted after the read, so the next send starts with the previous byte already taken.
    count();
  });
  ASSERT_EQ(source->kind(), "psi");
  for (int signal = 1; signal <= 3; ++signal) {
    ASSERT_EQ(::send(sender.get(), "!", 1, MSG_OOB), 1);
    EXPECT_TRUE(seen(signal)) << "signal " << signal;
  }
  // seen() accepts more than it asked for; this catches extra calls.
  EXPECT_EQ(events(), 3) << "one call per signal";
  source.reset();
  ASSERT_EQ(::send(sender.get(), "!", 1, MSG_OOB), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(events(), 3) << "a stopped source called its handler";
}

}  // namespace memory_pressure_source_test
}  // namespace tolvane
