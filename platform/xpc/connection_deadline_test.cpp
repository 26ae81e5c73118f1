// The service's deadlines, on a virtual clock: time moves only when the test
// moves it.
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/frame.h"

namespace tolvane::xpc {
namespace {

using namespace std::chrono_literals;

// The raw hello frames and the connections opened here carry this same table value; a client whose
// value differs from the service's is not admitted.
constexpr std::uint64_t kTable = 42;

// Members are destroyed in reverse order, so service_ is released before the promise its close
// callback sets and before the clock and context its timers use. Keep it last.
class ConnectionDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    clientEnd_.reset(fds[0]);
    serviceEnd_.reset(fds[1]);
  }

  // The default handler accepts a call and drops its ReplyHandle, which is enough for tests that
  // send no call. The closing drain() lets work queued on io_ run before a test starts moving
  // time.
  void openService(CallHandler handler = [](auto&&...) {}) {
    service_ = Connection::openService(std::move(serviceEnd_), kTable, std::move(handler),
                                       [this] { closed_.set_value(); },
                                       ServiceOptions{Timers{io_.get_executor(), clock_}, deadlines_});
    drain();
  }

  void drain() { exec::testing::drain(io_); }
  // The first drain lets waits that are about to begin reach the clock, so they count from the
  // time before the move; the second runs whatever the move woke.
  void advance(std::chrono::milliseconds by) {
    drain();
    clock_->advance(by);
    drain();
  }
  // The connection's reader notices the close on its own; this only waits for it.
  bool closedWithin(std::chrono::seconds patience) {
    return closedFuture_.wait_for(patience) == std::future_status::ready;
  }
  // Waits (in real time, briefly) until the one pending timer is the one
  // due at `deadline`: the others have ended with what they waited for.
  void awaitOnlyDeadline(exec::MonotonicTime deadline) {
    // Checking the count as well as the due time matters: a timer left over from an earlier phase
    // could fire during the next advance and close the connection for the wrong reason.
    auto settled = [&] { return clock_->sleeperCount() == 1 && clock_->nextDeadline() == deadline; };
    for (int i = 0; i < 1000 && !settled(); ++i) {
      drain();
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(settled()) << clock_->sleeperCount() << " timers pending";
  }

  // Returning only after the ack means the service has handled the hello. A failed ASSERT leaves
  // this helper alone, not the test that called it.
  void sendHello() {
    Frame hello;
    hello.header = {{"kind", "hello"}, {"table", kTable}};
    sendFrame(clientEnd_.get(), hello);
    Frame ack;
    ASSERT_TRUE(receiveFrame(clientEnd_.get(), ack));
  }

  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  // Three different lengths, so that awaitOnlyDeadline can tell from the due time which deadline
  // is still pending.
  ServiceDeadlines deadlines_{5s, 7s, 11s};
  posix::UniqueFd clientEnd_, serviceEnd_;
  // A promise can be set once, so the close callback may run at most once for each fixture; a
  // second set_value would throw.
  std::promise<void> closed_;
  std::future<void> closedFuture_ = closed_.get_future();
  std::shared_ptr<Connection> service_;
};

TEST_F(ConnectionDeadlineTest, ASilentClientIsDroppedAtTheHelloDeadline) {
  openService();
  // Stopping 1 ms short and then adding that 1 ms pins the deadline from both sides: neither an
  // early nor a late timer passes.
  advance(deadlines_.hello - 1ms);
  EXPECT_FALSE(closedWithin(0s));
  advance(1ms);
  EXPECT_TRUE(closedWithin(5s));
  char byte;
  EXPECT_EQ(::recv(clientEnd_.get(), &byte, 1, 0), 0) << "the client sees the close";
}

TEST_F(ConnectionDeadlineTest, AClientThatSaysHelloButAsksNothingIsDroppedAtTheRequestDeadline) {
  // Virtual time stands still during the setup, so start plus a deadline is exactly when that
  // timer is due, however long the handshake really takes.
  const auto start = clock_->monotonicNow();
  openService();
  sendHello();
  // The hello's timer ends asynchronously. Moving the clock before it has gone could close the
  // connection at the hello deadline although the hello arrived.
  awaitOnlyDeadline(start + deadlines_.request);
  advance(deadlines_.hello);
  EXPECT_FALSE(closedWithin(0s)) << "the hello deadline ended with the hello";
  advance(deadlines_.request - deadlines_.hello - 1ms);
  EXPECT_FALSE(closedWithin(0s));
  advance(1ms);
  EXPECT_TRUE(closedWithin(5s));
}

TEST_F(ConnectionDeadlineTest, AClientThatAskedIsKeptWhileItsCallRuns) {
  std::promise<ReplyHandle> held;
  openService([&](const std::string&, Message, ReplyHandle reply) { held.set_value(std::move(reply)); });
  auto client = Connection::openClient(std::move(clientEnd_), kTable);
  auto pending = client->call("work");
  // Blocks until the handler has run, so the service has its request before the clock jumps.
  // Moving the handle out of the handler keeps the call unanswered.
  ReplyHandle reply = held.get_future().get();
  advance(1h);
  EXPECT_FALSE(closedWithin(0s)) << "a long job is not a silent client";
  EXPECT_TRUE(reply.reply({}));
  EXPECT_NO_THROW(pending.get());
}

TEST_F(ConnectionDeadlineTest, AClientThatStopsReadingIsDroppedAtTheReplyWriteDeadline) {
  // Declared before job, whose destructor joins, so the thread has finished before the promise it
  // sets is destroyed.
  std::promise<bool> replied;
  const auto start = clock_->monotonicNow();
  // Replied from a job's thread, as a service does: there reply() waits
  // until the bytes are out (on the connection's strand it only queues).
  std::jthread job;
  openService([&](const std::string&, Message, ReplyHandle reply) {
    job = std::jthread([&replied, reply = std::move(reply)]() mutable {
      Message big;
      // The largest blob that fits a frame beside its header. One past the frame cap would travel
      // as a descriptor, and the send would not block.
      big.blobs.emplace_back(kMaxFrameBytes - kMaxHeaderBytes, 0x33);  // far more than the socket buffers
      replied.set_value(reply.reply(std::move(big)));
    });
  });
  sendHello();
  Frame call;
  call.header = {{"kind", "call"}, {"id", 1}, {"method", "big"}, {"fields", nlohmann::json::object()}};
  sendFrame(clientEnd_.get(), call);
  auto result = replied.get_future();
  awaitOnlyDeadline(start + deadlines_.replyWrite);  // the reply's, now blocked in its send
  advance(deadlines_.replyWrite - 1ms);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "the writer gave up early";
  advance(1ms);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get()) << "a reply cut at its deadline is not delivered";
  EXPECT_TRUE(closedWithin(5s));
}

// The client's awaited hello: the caller's context goes on running other
// work while the service has not answered, and the hello wait runs on the
// clock it was given. Each row is what the service end does with the hello.
TEST_F(ConnectionDeadlineTest, AnAwaitedHelloHoldsNoThreadAndEndsByTheServicesAnswerOrTheHelloWait) {
  enum class Service { answers, closesUnanswered, staysSilent };
  struct Row {
    const char* name;
    Service service;
    bool admitted;
    // Separates the two failures, which carry the same error code; a caller that wants to try
    // another instance has to look at this flag.
    bool closedBeforeAdmission;
  };
  const Row rows[] = {
      {"answered", Service::answers, true, false},
      {"closed before the answer: the next instance may be tried", Service::closesUnanswered, false, true},
      {"silent until the hello wait", Service::staysSilent, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Gives each row a fresh socket pair, replacing the one the previous row, or the framework's
    // own SetUp, left. The clock and io_ carry on from row to row.
    SetUp();
    std::shared_ptr<Connection> service;
    if (row.service == Service::answers)
      service = Connection::openService(std::move(serviceEnd_), kTable,
                                        [](const std::string&, Message args, ReplyHandle reply) { reply.reply(std::move(args)); });
    std::shared_ptr<Connection> client;
    std::exception_ptr failure;
    bool ended = false;
    asio::co_spawn(io_, Connection::openClientAsync(std::move(clientEnd_), kTable, std::nullopt, Timers{io_.get_executor(), clock_}),
                   [&](std::exception_ptr e, std::shared_ptr<Connection> c) {
                     failure = e;
                     client = std::move(c);
                     ended = true;
                   });
    bool otherWorkRan = false;
    // Posted after the coroutine was spawned, so it runs within the drain only if the wait for the
    // hello gives the context back.
    asio::post(io_, [&] { otherWorkRan = true; });
    drain();
    EXPECT_TRUE(otherWorkRan);
    if (row.service != Service::answers) {
      Frame hello;
      // Taking the hello off the socket also matters for the closing row: Linux reports a reset,
      // not a plain end of stream, when a Unix socket is closed with unread bytes.
      ASSERT_TRUE(receiveFrame(serviceEnd_.get(), hello));
      EXPECT_EQ(hello.header.value("kind", ""), "hello");
    }
    if (row.service == Service::closesUnanswered) serviceEnd_.reset();
    if (row.service == Service::staysSilent) {
      advance(Connection::kHelloWait - 1ms);
      std::this_thread::sleep_for(20ms);
      drain();
      EXPECT_FALSE(ended) << "the hello wait passed early";
      advance(1ms);
    }
    // Up to 2500 rounds of 2 ms, at least five real seconds, for the socket's side of the work,
    // which the virtual clock does not drive.
    for (int i = 0; i < 2500 && !ended; ++i) {
      std::this_thread::sleep_for(2ms);
      drain();
    }
    ASSERT_TRUE(ended);
    if (row.admitted) {
      ASSERT_FALSE(failure);
      Message tagged;
      tagged.fields["tag"] = "after the hello";
      // get() blocks this thread while nothing runs io_, so the reply shows that an admitted
      // connection does not depend on the context that opened it.
      EXPECT_EQ(client->call("echo", std::move(tagged)).get().fields["tag"], "after the hello");
      continue;
    }
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const IpcError& error) {
      EXPECT_EQ(error.code(), kConnectionInvalid);
      EXPECT_EQ(error.closedBeforeAdmission(), row.closedBeforeAdmission);
    }
  }
}

}  // namespace
}  // namespace tolvane::xpc
