/*
 * Tests both ends of a Connection, the frames beneath it and the check of who the peer is. The
 * fixture tests start a real service program through the activator and judge it by its own
 * answers, such as its pid and admission count, and by what /proc shows. The others keep both ends
 * in this process on a socketpair, sometimes with hand-written frames at one end, which must send
 * a hello and read its ack before a call. Calls held by the test service are let go by tag, from a
 * second call on the same connection.
 */
#include "platform/xpc/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/exec/cancellation_error.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/io_test_support.h"
#include "platform/xpc/frame.h"
#include "platform/xpc/peer_check.h"
#include "platform/xpc/service_socket.h"
#include "platform/xpc/test_service_table.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/process/process_usage.h"
#include "test-support/process/sanitized_build.h"

namespace tolvane::xpc {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The tag is how the tests tell calls apart: hold parks a call under it, release and cancel: find
// that call by it, and echo returns it.
Message withTag(const std::string& tag) {
  Message message;
  message.fields["tag"] = tag;
  return message;
}

// Waits for the call and uses up the future. A call that succeeded yields an error with code 0, so
// the caller's comparison fails with a readable value; exceptions of other types pass through.
IpcError errorOf(std::future<Message>& future) {
  try {
    future.get();
  } catch (const IpcError& error) {
    return error;
  }
  return IpcError("none", 0, "no error");
}

// The resolved path of this test binary, which the service is told to require of its clients.
std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A call frame whose one blob travels in `memfd`, as a peer would send it.
Frame sealedBlobCall(const std::string& method, posix::UniqueFd memfd) {
  Frame call;
  // The sealedBlobs pair ties blob 0 to descriptor 0. The blob itself stays in the list as an
  // empty placeholder, because its bytes are in the file.
  call.header = {{"kind", "call"}, {"id", 1}, {"method", method}, {"fields", nlohmann::json::object()},
                 {"sealedBlobs", {{0, 0}}}};
  call.blobs.emplace_back();
  call.fds.push_back(std::move(memfd));
  return call;
}

// A real service process started on demand through the activator.
class ConnectionTest : public ::testing::Test {
 protected:
  // Assignment would build the new activator before destroying the old one, both on the same
  // svc.sock, so tests that restart the service reset activator_ first.
  void startService(std::vector<std::string> arguments = {}) {
    activator_ = std::make_unique<ServiceActivator>(dir_ / "svc.sock", XPC_TEST_SERVICE_PATH, std::move(arguments));
  }
  // Each call makes a new connection and so a new admission. The client checks the service in
  // turn: same user, and running the expected executable. A refusal surfaces here as an IpcError,
  // before any call is made.
  std::shared_ptr<Connection> open(std::vector<std::string> table = testServiceTable()) {
    posix::UniqueFd socket = activator_->connect();
    return Connection::openClient(std::move(socket), methodTableHash(table),
                                  PeerRequirement::sameUser(XPC_TEST_SERVICE_PATH));
  }
  void SetUp() override { startService({"--peer-exe", selfExecutable()}); }

  // Declared before activator_, so the directory holding the socket outlives the activator that
  // uses it.
  testing::TempDir dir_{"xpc"};
  std::unique_ptr<ServiceActivator> activator_;
};

TEST_F(ConnectionTest, EchoCarriesFieldsAndBlobsIncludingOnesPastTheFrameCap) {
  auto connection = open();
  Message args;
  args.fields = {{"text", "hello"}, {"n", 42}};
  // One byte more than a whole frame may hold, so the second blob cannot travel inline and has to
  // take the other route.
  args.blobs = {bytesOf("small"), std::vector<std::uint8_t>(kMaxFrameBytes + 1, 0x7e)};
  auto reply = connection->call("echo", std::move(args)).get();
  EXPECT_EQ(reply.fields["text"], "hello");
  EXPECT_EQ(reply.fields["n"], 42);
  ASSERT_EQ(reply.blobs.size(), 2u);
  EXPECT_EQ(reply.blobs[0], bytesOf("small"));
  EXPECT_EQ(reply.blobs[1], std::vector<std::uint8_t>(kMaxFrameBytes + 1, 0x7e));
  // The descriptor that carried the large blob belongs to the transport and must not show up among
  // the caller's own.
  EXPECT_TRUE(reply.fds.empty());
}

TEST_F(ConnectionTest, SealedBlobPastTheMessageCapIsRefusedBeforeItIsRead) {
  // Spoken frame by frame: the client side of Connection never sends this.
  posix::UniqueFd socket = activator_->connect();
  // Makes the kernel attach the sender's credentials to what this socket receives. It is set
  // before the hello so that the ack already names the service's pid, which the memory readings
  // need.
  const int on = 1;
  ASSERT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
  Frame hello;
  hello.header = {{"kind", "hello"}, {"table", methodTableHash(testServiceTable())}};
  sendFrame(socket.get(), hello);
  Frame ack;
  ASSERT_TRUE(receiveFrame(socket.get(), ack));
  ASSERT_TRUE(ack.credentials.has_value());
  const pid_t service = ack.credentials->pid;
  const long long before = testing::residentBytes(service);
  ASSERT_GT(before, 0);

  // 2 GiB of holes: costs nothing until someone reads it.
  posix::UniqueFd huge(::memfd_create("huge-blob", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(huge);
  // The shift is done in off_t because 2 << 30 is 2147483648, one more than a 32-bit int can hold.
  ASSERT_EQ(::ftruncate(huge.get(), off_t{2} << 30), 0);
  // With every seal in place, the size is the only ground left for refusing the blob.
  ASSERT_EQ(::fcntl(huge.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL), 0);
  sendFrame(socket.get(), sealedBlobCall("echo", std::move(huge)));
  Frame reply;
  ASSERT_TRUE(receiveFrame(socket.get(), reply));
  // The refusal is an error reply to call 1, not a closed connection, so the client learns which
  // call failed.
  EXPECT_EQ(reply.header.value("id", 0), 1);
  EXPECT_EQ(reply.header["error"].value("code", 0), kReplyInvalid);
  // The 16 MiB allowance covers ordinary growth while staying far below the 2 GiB that reading the
  // whole blob would touch.
  EXPECT_LT(testing::residentBytes(service) - before, 16 << 20) << "the service read the blob";
}

TEST_F(ConnectionTest, DescriptorsPassBothWays) {
  auto connection = open();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Twelve bytes fit in the pipe's buffer, so writing before there is a reader does not block.
  // Closing the write end afterwards gives the service an end of file to stop at.
  posix::writeAll(p[1], bytesOf("from the app"));
  ::close(p[1]);
  Message toService;
  toService.fds.emplace_back(p[0]);
  auto read = connection->call("readFd", std::move(toService)).get();
  EXPECT_EQ(read.blobs.at(0), bytesOf("from the app"));

  Message make;
  make.blobs = {bytesOf("from the service")};
  auto made = connection->call("makeFd", std::move(make)).get();
  ASSERT_EQ(made.fds.size(), 1u);
  char buffer[64] = {};
  // "from the service" is 16 bytes. The buffer is zeroed and larger, so the text is terminated for
  // the string comparison.
  EXPECT_EQ(::read(made.fds[0].get(), buffer, sizeof(buffer)), 16);
  EXPECT_STREQ(buffer, "from the service");
}

TEST_F(ConnectionTest, SpawnedServiceInheritsOnlyTheListeningSocket) {
  // Descriptors the app opened without close-on-exec, as libraries do.
  posix::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM, 0));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  posix::UniqueFd readEnd(p[0]), writeEnd(p[1]);
  ASSERT_TRUE(tcp);
  // The first open() is what starts the service, so the descriptors above must already exist by
  // then; opened later, they could not be inherited and the test would prove nothing.
  const auto fds = open()->call("openFds").get().fields["fds"];
  std::vector<std::string> targets;
  for (const auto& [number, target] : fds.items()) targets.push_back(target.get<std::string>());
  for (int leaked : {tcp.get(), readEnd.get(), writeEnd.get()}) {
    // Descriptor numbers mean nothing across processes, but the link target of a socket or pipe
    // names its kernel object by inode, so an inherited copy shows the same text.
    const std::string target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(leaked)).string();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), target), 0) << target << " reached the service";
  }
  EXPECT_TRUE(fds.contains("3")) << "the listening socket is descriptor 3";
}

TEST_F(ConnectionTest, ConnectAndLeaveCyclesLeaveTheServicesDescriptorsAndMemoryFlat) {
  // Also the first admission in the total checked at the end.
  const pid_t service = open()->call("admitted").get().fields["pid"].get<pid_t>();
  // Settles in the background: each departed connection is released by the
  // service's timer thread.
  auto settledDescriptors = [&](long long atMost) {
    // Polls for up to 500 rounds of 10 ms, about five seconds, and returns the last count even if
    // it is still above the limit, so the caller's comparison reports the leak.
    long long count = testing::openDescriptorCount(service);
    for (int i = 0; i < 500 && count > atMost; ++i) {
      std::this_thread::sleep_for(10ms);
      count = testing::openDescriptorCount(service);
    }
    return count;
  };
  for (int i = 0; i < 50; ++i) open()->invalidate();  // warm caches and allocator arenas
  // A live service cannot reach zero descriptors, so this call waits out all its rounds and
  // returns the count once the departed connections have had time to go.
  const long long descriptors = settledDescriptors(0);
  const long long resident = testing::residentBytes(service);
  ASSERT_GT(descriptors, 0);
  for (int i = 0; i < 1000; ++i) open()->invalidate();
  // Must come before the memory reading: the wait gives the thousand connections time to be
  // released, so their memory is not counted as growth.
  EXPECT_EQ(settledDescriptors(descriptors), descriptors);
  EXPECT_LT(testing::residentBytes(service) - resident, (8ll << 20) + testing::kFreedMemoryHeldBytes);
  // 1 for the pid query, 50 for the warm-up, 1000 for the cycles and 1 for this connection make
  // 1052.
  EXPECT_EQ(open()->call("admitted").get().fields["count"], 1052) << "every cycle was a real admission";
}

// A coroutine that records how a held call ended: false = answered,
// true = cancelled through its token.
asio::awaitable<void> awaitHeld(std::shared_ptr<Connection> connection, exec::CancelToken token,
                                std::optional<bool>* cancelled) {
  // Only cancellation is caught. Any other failure leaves the optional empty, which the test's
  // comparison with true also rejects. The connection and token are taken by value, so the
  // suspended coroutine keeps its own copies.
  try {
    co_await connection->callAsync("hold", withTag("held"), token);
    *cancelled = false;
  } catch (const exec::CancellationError&) {
    *cancelled = true;
  }
}

TEST_F(ConnectionTest, AwaitableCallsResumeTheCallerAndEndThroughTheirToken) {
  auto connection = open();
  asio::io_context io;
  EXPECT_EQ(exec::runUntilComplete(io, connection->callAsync("echo", withTag("async"))).fields["tag"], "async");

  exec::CancelToken token;
  std::optional<bool> cancelled;
  asio::co_spawn(io, awaitHeld(connection, token, &cancelled), asio::detached);
  // Runs the coroutine up to its wait; without this the token would be cancelled before the call
  // had gone out.
  exec::testing::drain(io);
  EXPECT_FALSE(cancelled.has_value()) << "the held call is still out";
  token.cancel();
  exec::testing::drain(io);
  // Cancelling ends the caller's wait at once, while the service still holds the call. That is why
  // the test must release it below, which produces the late reply.
  EXPECT_EQ(cancelled, true);

  try {
    exec::runUntilComplete(io, connection->callAsync("unknownMethod"));
    ADD_FAILURE() << "an unknown method was answered";
  } catch (const IpcError& error) {
    EXPECT_EQ(error.domain(), "TestServiceError");
    EXPECT_EQ(error.code(), 1);
  }
  // The late reply of the cancelled call is dropped; the connection serves on.
  connection->call("release", withTag("held")).get();
  EXPECT_EQ(exec::runUntilComplete(io, connection->callAsync("echo", withTag("after"))).fields["tag"], "after");
  connection->invalidate();
  // A call on an invalidated connection fails with an error when awaited instead of waiting for a
  // reply that cannot come.
  EXPECT_THROW(exec::runUntilComplete(io, connection->callAsync("echo")), IpcError);
}

// CPU time (user + system) a process has used, in clock ticks.
long long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field of the stat line is the program name in parentheses and may itself contain
  // spaces or parentheses. Counting therefore starts after the last ')': skipping it and one space
  // lands on field 3, where the loop begins.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    fields >> field;
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

TEST_F(ConnectionTest, AcceptBacksOffWhileDescriptorsAreExhaustedAndRecovers) {
  // Such a build needs more descriptors than the limit of 16 used here leaves it.
  if (testing::kSanitizedBuild) GTEST_SKIP() << testing::kNeedsFreeDescriptors;
  activator_.reset();
  startService({"--peer-exe", selfExecutable(), "--max-fds", "16"});
  std::vector<posix::UniqueFd> held;
  pid_t service = 0;
  // Fill the service's descriptor table; the connection that finds no
  // descriptor waits in the backlog.
  posix::UniqueFd waiting;
  // Sixteen attempts are enough: the limit is 16 and the service already uses some descriptors
  // itself, so it must run out before the loop ends.
  for (int i = 0; i < 16; ++i) {
    posix::UniqueFd socket = activator_->connect();
    ::pollfd ready{socket.get(), POLLIN, 0};
    Frame hello;
    hello.header = {{"kind", "hello"}, {"table", methodTableHash(testServiceTable())}};
    // Connecting and sending both succeed while the connection is still in the backlog, so only a
    // missing ack shows that the service has not accepted it.
    sendFrame(socket.get(), hello);
    // Two seconds without an ack is taken as the sign of an exhausted table. This socket is kept
    // apart from held, since it is the one that must be served later.
    if (::poll(&ready, 1, 2000) == 0) {
      waiting = std::move(socket);
      break;
    }
    Frame ack;
    ASSERT_TRUE(receiveFrame(socket.get(), ack));
    held.push_back(std::move(socket));
    if (service == 0) service = activator_->ensureRunning();
  }
  ASSERT_TRUE(waiting) << "the service never ran out of descriptors";
  const long long before = cpuTicks(service);
  std::this_thread::sleep_for(1s);
  // A fifth of one second's ticks: at 100 ticks per second, fewer than 20 during the one-second
  // sleep. A loop retrying accept without a pause would use nearly all of them.
  EXPECT_LT(cpuTicks(service) - before, ::sysconf(_SC_CLK_TCK) / 5) << "the accept loop spins";
  // A descriptor comes free: the waiting client is served.
  const timeval patience{5, 0};
  ::setsockopt(waiting.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  // Closing one admitted client makes the service release that connection's descriptor, which the
  // waiting one can then take.
  held.pop_back();
  Frame ack;
  EXPECT_TRUE(receiveFrame(waiting.get(), ack));
  EXPECT_EQ(ack.header.value("kind", ""), "hello");
}

TEST_F(ConnectionTest, RepliesArriveOutOfOrderWhileOtherCallsWait) {
  auto connection = open();
  auto first = connection->call("hold", withTag("a"));
  auto second = connection->call("hold", withTag("b"));
  // Polls go on while both calls wait.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connection->call("echo", withTag("poll")).get().fields["tag"], "poll");
  connection->call("release", withTag("b")).get();
  EXPECT_EQ(second.get().fields["tag"], "b");
  // The reply to b must not complete a: replies are matched to their calls, not to the order in
  // which the calls were sent.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  connection->call("release", withTag("a")).get();
  EXPECT_EQ(first.get().fields["tag"], "a");
}

TEST_F(ConnectionTest, CancelAnswersAWaitingCallWithTheServiceError) {
  auto connection = open();
  auto waiting = connection->call("hold", withTag("job"));
  // The one-way message gets no answer of its own; its effect is seen in the error that ends the
  // held call.
  connection->sendOneWay("cancel:", withTag("job"));
  IpcError error = errorOf(waiting);
  EXPECT_EQ(error.domain(), "TestServiceError");
  EXPECT_EQ(error.code(), 7);
  EXPECT_STREQ(error.what(), "cancelled");
}

TEST_F(ConnectionTest, OnlyTheFirstReplyOfACallCounts) {
  auto connection = open();
  EXPECT_EQ(connection->call("twice").get().fields["n"], 1);
  // A second round trip shows that the surplus reply neither broke the stream nor was taken for
  // the answer to the next call.
  EXPECT_EQ(connection->call("echo", withTag("after")).get().fields["tag"], "after");
}

TEST_F(ConnectionTest, ServiceKilledMidCallSurfacesAsInterrupted) {
  auto connection = open();
  auto hanging = connection->call("hang");
  // Asked on the same connection after the hanging call, which also shows that the pending call
  // does not block others.
  const pid_t pid = connection->call("admitted").get().fields["pid"].get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  IpcError error = errorOf(hanging);
  EXPECT_EQ(error.domain(), kCocoaErrorDomain);
  // The peer's death is reported as interrupted, whereas closing one's own end gives
  // kConnectionInvalid, so callers can tell the two apart.
  EXPECT_EQ(error.code(), kConnectionInterrupted);
  // The activator starts a fresh instance for the next connection.
  auto again = open();
  EXPECT_NE(again->call("admitted").get().fields["pid"].get<pid_t>(), pid);
}

TEST_F(ConnectionTest, ProcessIdentifierNamesTheServiceNotTheActivator) {
  auto connection = open();
  const pid_t pid = connection->call("admitted").get().fields["pid"].get<pid_t>();
  // The listening socket is handed to the service as descriptor 3, so credentials tied to that
  // socket could name the process that set it up. The pid must be that of the process that
  // answers.
  EXPECT_EQ(connection->processIdentifier(), pid);
  EXPECT_EQ(activator_->ensureRunning(), pid);
  EXPECT_NE(pid, ::getpid());
}

TEST(ConnectionProcessIdentifierTest, ServiceEndNamesTheConnectingClient) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  // The service end has to exist first, because openClient does not return until its hello has
  // been answered.
  auto service = Connection::openService(posix::UniqueFd(sockets[0]), 7, [](auto&&...) {});
  auto client = Connection::openClient(posix::UniqueFd(sockets[1]), 7);
  EXPECT_EQ(service->processIdentifier(), ::getpid());
  EXPECT_EQ(client->processIdentifier(), ::getpid());
}

// Both ends of a connection in this process, over a socket pair.
struct LocalPair {
  std::shared_ptr<Connection> service, client;
  explicit LocalPair(CallHandler handler) {
    int sockets[2];
    // Fatal test assertions return from the function and cannot be used in a constructor, so a
    // failed setup aborts.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) std::abort();
    service = Connection::openService(posix::UniqueFd(sockets[0]), 3, std::move(handler));
    client = Connection::openClient(posix::UniqueFd(sockets[1]), 3);
  }
};

void echoHandler(const std::string&, Message args, ReplyHandle reply) { reply.reply(std::move(args)); }

// Each entry in the task directory is one thread of this process, and the iterator leaves out the
// dot entries.
long long threadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

TEST(ConnectionStrandTest, ConnectionsHoldNoThreadOfTheirOwn) {
  LocalPair first(echoHandler);  // the IPC thread starts with the first connection
  EXPECT_EQ(first.client->call("echo", withTag("first")).get().fields["tag"], "first");
  // Counted only after a full round trip, so that the shared thread is already part of the
  // baseline.
  const long long threads = threadCount();
  std::vector<LocalPair> pairs;
  // Forty pairs are eighty connections; even one extra thread among them breaks the equality
  // below.
  for (int i = 0; i < 40; ++i) pairs.emplace_back(echoHandler);
  for (auto& pair : pairs) EXPECT_EQ(pair.client->call("echo", withTag("x")).get().fields["tag"], "x");
  EXPECT_EQ(threadCount(), threads);
}

TEST(ConnectionStrandTest, AClientThatStopsReadingHoldsNoOtherConnection) {
  // A reply far larger than the socket buffers, queued on the strand by the
  // handler, to a client that never reads it.
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  posix::UniqueFd stuck(sockets[1]);
  std::promise<bool> queued;
  auto big = Connection::openService(posix::UniqueFd(sockets[0]), 3, [&](const std::string&, Message, ReplyHandle reply) {
    Message answer;
    // Fits a single frame and so goes through the socket itself; a blob past the frame cap would
    // go as a descriptor and leave nothing stuck.
    answer.blobs.emplace_back(kMaxFrameBytes - kMaxHeaderBytes, 0x5a);
    queued.set_value(reply.reply(std::move(answer)));
  });
  Frame hello;
  hello.header = {{"kind", "hello"}, {"table", 3}};
  sendFrame(stuck.get(), hello);
  Frame ack;
  ASSERT_TRUE(receiveFrame(stuck.get(), ack));
  Frame call;
  call.header = {{"kind", "call"}, {"id", 1}, {"method", "big"}, {"fields", nlohmann::json::object()}};
  sendFrame(stuck.get(), call);
  auto wasQueued = queued.get_future();
  // The wait is bounded so that a reply() that blocks on the strand fails the test instead of
  // hanging it.
  ASSERT_EQ(wasQueued.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(wasQueued.get()) << "a reply on the strand is queued, not refused";

  // Opened while the large reply is still stuck. Its handshake and echo need the same IPC thread,
  // so they succeed only if that write has given the thread up.
  LocalPair other(echoHandler);
  auto answer = other.client->call("echo", withTag("served"));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "the stuck writer holds the IPC thread";
  EXPECT_EQ(answer.get().fields["tag"], "served");
  big->invalidate();
}

// Identifies a file whatever its descriptor number, which changes each time it is passed. 0 stands
// for a failed fstat.
ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST(ConnectionBlobTest, ALargeBlobArrivesMappedAndAnEchoPassesTheSameMemoryFileBack) {
  std::promise<ino_t> received;
  LocalPair pair([&](const std::string&, Message args, ReplyHandle reply) {
    // Read before args is moved into the reply. A negative descriptor means the blob is not
    // mapped, and is recorded as 0.
    received.set_value(args.blobs.at(1).sealedDescriptor() < 0 ? 0 : inodeOf(args.blobs[1].sealedDescriptor()));
    reply.reply(std::move(args));
  });
  std::vector<std::uint8_t> large(kMaxFrameBytes + 1);
  // The shifted term makes the pattern differ between blocks: byte 0 is 0 but byte 4096 is 8, so
  // misplaced pages would not compare equal.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
  Message args;
  args.blobs = {bytesOf("small"), large};
  auto reply = pair.client->call("echo", std::move(args)).get();
  ASSERT_EQ(reply.blobs.size(), 2u);
  EXPECT_EQ(reply.blobs[0], bytesOf("small"));
  EXPECT_EQ(reply.blobs[0].sealedDescriptor(), -1) << "small blobs travel inline";
  EXPECT_EQ(reply.blobs[1], large);
  const ino_t atService = received.get_future().get();
  ASSERT_NE(atService, 0u) << "the service got a copy, not a mapping";
  ASSERT_GE(reply.blobs[1].sealedDescriptor(), 0);
  // Equal inodes mean that the service passed on the file it had received; the descriptor numbers
  // at the two ends may well differ.
  EXPECT_EQ(inodeOf(reply.blobs[1].sealedDescriptor()), atService) << "the echo copied the blob into a new file";
}

// One call to a local service whose blob 0 comes in `memfd`; the service
// answers with what it received.
struct SealedCase {
  const char* name;
  unsigned seals;
  std::size_t size;
  bool accepted;
  // Looked at only when the blob is accepted, since a refused one does not reach the handler.
  bool mapped;
};

TEST(ConnectionBlobTest, SealedBlobsNeedEverySealAndOnlyLargeOnesStayMapped) {
  // The refused rows each lack at least one of the shrink, grow and write seals and are 2 MiB, so
  // size is not the reason. The accepted rows bracket the limit: 1048576 bytes stay mapped,
  // 1048575 are copied. The empty one is a case of its own, because mmap rejects a length of zero.
  const SealedCase cases[] = {
      {"no seals", 0, 2 << 20, false, false},
      {"writable", F_SEAL_SHRINK | F_SEAL_GROW, 2 << 20, false, false},
      {"may shrink", F_SEAL_GROW | F_SEAL_WRITE, 2 << 20, false, false},
      {"may grow", F_SEAL_SHRINK | F_SEAL_WRITE, 2 << 20, false, false},
      {"sealed, 1 MiB", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE, 1 << 20, true, true},
      {"sealed, just under 1 MiB", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE, (1 << 20) - 1, true, false},
      {"sealed, empty", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE, 0, true, false},
  };
  for (const auto& c : cases) {
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    posix::UniqueFd peer(sockets[1]);
    std::promise<std::pair<bool, bool>> got;  // the bytes as written, mapped
    std::vector<std::uint8_t> bytes(c.size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5);
    auto service = Connection::openService(posix::UniqueFd(sockets[0]), 3, [&](const std::string&, Message args, ReplyHandle reply) {
      // Compared inside the handler, while it still owns the arguments; the test thread gets only
      // the two results.
      got.set_value({args.blobs.at(0) == bytes, args.blobs[0].sealedDescriptor() >= 0});
      reply.reply({});
    });
    Frame hello;
    hello.header = {{"kind", "hello"}, {"table", 3}};
    sendFrame(peer.get(), hello);
    Frame ack;
    ASSERT_TRUE(receiveFrame(peer.get(), ack));
    posix::UniqueFd memfd(::memfd_create("case", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The bytes go in before the seals, since a file sealed against writing can no longer be
    // filled.
    posix::writeAll(memfd.get(), bytes);
    if (c.seals != 0) {
      ASSERT_EQ(::fcntl(memfd.get(), F_ADD_SEALS, c.seals), 0) << c.name;
    }
    sendFrame(peer.get(), sealedBlobCall("m", std::move(memfd)));
    Frame reply;
    ASSERT_TRUE(receiveFrame(peer.get(), reply)) << c.name;
    EXPECT_EQ(reply.header.contains("error"), !c.accepted) << c.name;
    // For a refused blob the handler does not run and the promise stays unset, so waiting for it
    // would hang.
    if (!c.accepted) continue;
    auto seen = got.get_future().get();
    EXPECT_TRUE(seen.first) << c.name;
    EXPECT_EQ(seen.second, c.mapped) << c.name;
  }
}

TEST_F(ConnectionTest, InvalidateFailsPendingCallsAsInvalid) {
  auto connection = open();
  auto hanging = connection->call("hang");
  connection->invalidate();
  EXPECT_EQ(errorOf(hanging).code(), kConnectionInvalid);
  // The call itself does not throw on a dead connection; the error arrives through the future, as
  // it does for calls already pending.
  auto late = connection->call("echo");
  EXPECT_EQ(errorOf(late).code(), kConnectionInvalid);
}

TEST_F(ConnectionTest, TableHashMismatchClosesTheConnection) {
  std::vector<std::string> other = testServiceTable();
  other.push_back("extraMethod");
  try {
    open(other);
    FAIL() << "a client of another method table was accepted";
  } catch (const IpcError& error) {
    EXPECT_EQ(error.code(), kConnectionInvalid);
  }
  // The mismatch costs only the connection that had it: the same service goes on admitting clients
  // with the right table.
  EXPECT_EQ(open()->call("echo", withTag("ok")).get().fields["tag"], "ok");
}

TEST_F(ConnectionTest, ForeignPeersAreRefusedBeforeAdmission) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  // Each row tells the service to expect something this process is not: a different uid, or the
  // service's own executable in place of the test binary.
  const std::vector<Case> cases = {
      {"foreign uid", {"--uid", std::to_string(::getuid() + 1)}},
      {"foreign executable", {"--peer-exe", XPC_TEST_SERVICE_PATH}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    activator_.reset();
    startService(c.arguments);
    EXPECT_THROW(open(), IpcError);
  }
}

TEST_F(ConnectionTest, RefusedPeerTakesNoAdmission) {
  // The service admits only this test binary; a shell's connection is cut.
  activator_->ensureRunning();
  const std::string command = "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX);"
                              "s.connect(sys.argv[1]); s.recv(1)' " + activator_->socketPath().string();
  if (std::system("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  // The script exits with 0 only if its recv returns without an error, which here means that the
  // service closed the connection.
  EXPECT_EQ(std::system(command.c_str()), 0);
  // A count of 1 covers this connection alone, so the refused one was turned away before it was
  // counted.
  EXPECT_EQ(open()->call("admitted").get().fields["count"], 1);
}

TEST(VerifyPeerTest, AcceptsOwnProcessAndRefusesOtherRequirements) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  posix::UniqueFd a(fds[0]), b(fds[1]);
  // Both ends of a socketpair belong to this process, so its own user and executable are what the
  // check finds. The cases below change one requirement at a time.
  EXPECT_NO_THROW(verifyPeer(a.get(), PeerRequirement::sameUser(selfExecutable())));
  PeerRequirement otherUser = PeerRequirement::sameUser();
  otherUser.uid += 1;
  EXPECT_THROW(verifyPeer(a.get(), otherUser), IpcError);
  EXPECT_THROW(verifyPeer(a.get(), PeerRequirement::sameUser("/bin/sh")), IpcError);
}

// A service under an account of its own: any uid but ours passes, ours is
// refused whatever else matches.
TEST(VerifyPeerTest, OtherUserRefusesTheCallersOwnUid) {
  const ucred self{::getpid(), ::getuid(), ::getgid()};
  EXPECT_THROW(verifyPeer(self, PeerRequirement::otherUser()), IpcError);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  posix::UniqueFd a(fds[0]), b(fds[1]);
  EXPECT_THROW(verifyPeer(a.get(), PeerRequirement::otherUser()), IpcError);
  // Only the uid differs from self, so the uid alone decides the opposite verdict.
  const ucred other{::getpid(), ::getuid() + 1, ::getgid()};
  EXPECT_NO_THROW(verifyPeer(other, PeerRequirement::otherUser()));
  // Root is another account too, for an app that is not root.
  const ucred root{::getpid(), 0, 0};
  // When the tests run as root, uid 0 is the caller's own account and would rightly be refused,
  // hence the condition.
  if (::getuid() != 0) EXPECT_NO_THROW(verifyPeer(root, PeerRequirement::otherUser()));
}

TEST(VerifyPeerTest, AdmitsOnlyTheNamedProcess) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  posix::UniqueFd a(fds[0]), b(fds[1]);
  PeerRequirement requirement = PeerRequirement::sameUser(selfExecutable());
  requirement.pid = ::getpid();
  EXPECT_NO_THROW(verifyPeer(a.get(), requirement));
  // The same program and user in another process is someone else.
  requirement.pid = ::getppid();
  // The peer is still this process; only the pid asked for has changed, so a matching user and
  // executable do not make up for it.
  EXPECT_THROW(verifyPeer(a.get(), requirement), IpcError);
}

TEST(MethodTableHashTest, DependsOnNamesAndOrder) {
  const std::uint64_t base = methodTableHash({"a:", "b:"});
  EXPECT_EQ(base, methodTableHash({"a:", "b:"}));
  EXPECT_NE(base, methodTableHash({"b:", "a:"}));
  // The same characters as one name: the hash has to mark where each name ends, not just run over
  // the joined text.
  EXPECT_NE(base, methodTableHash({"a:b:"}));
  EXPECT_NE(base, methodTableHash({"a:", "b:", "c:"}));
}

}  // namespace
}  // namespace tolvane::xpc
