#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/posix/unique_fd.h"
#include "platform/xpc/blob.h"
#include "platform/xpc/ipc_error.h"
#include "platform/xpc/peer_check.h"
#include "platform/xpc/timers.h"

namespace tolvane::xpc {

// The arguments of a call or the content of a reply: small named values,
// binary blobs and file descriptors. Blobs larger than the frame cap travel
// as sealed memfds and arrive as blobs that map them (see Blob).
struct Message {
  nlohmann::json fields = nlohmann::json::object();
  Blobs blobs;
  std::vector<posix::UniqueFd> fds;
};

struct Channel;
struct Frame;

// The one answer to one incoming call. The first reply wins; later ones are
// ignored. A handle dropped without a reply answers with "reply invalid" so
// the caller never waits forever.
class ReplyHandle {
 public:
  ReplyHandle() = default;
  // `argumentBytes`: what the call's arguments hold, released with the answer.
  ReplyHandle(std::shared_ptr<Channel> channel, std::uint64_t id, std::size_t argumentBytes = 0);
  ReplyHandle(ReplyHandle&&) noexcept = default;
  ReplyHandle& operator=(ReplyHandle&&) noexcept;
  ~ReplyHandle();

  // False for one-way messages, which take no reply.
  bool expectsReply() const { return channel_ != nullptr; }
  // Returns false when the call was already answered or the peer is gone.
  // Off the connection's threads the call returns once the reply has been
  // handed to the socket (false when that failed, for example at the
  // reply-write deadline). On them (inside a handler) it only queues the
  // reply behind the connection's earlier frames and returns at once.
  bool reply(Message message);
  bool fail(const std::string& domain, int code, const std::string& description);
  bool fail(const DomainError& error) { return fail(error.domain(), error.code(), error.what()); }
  // True once reply() or fail() was called.
  bool answered() const { return answered_ != nullptr && answered_->load(); }

 private:
  std::shared_ptr<Channel> channel_;
  std::uint64_t id_ = 0;
  std::size_t argumentBytes_ = 0;
  std::shared_ptr<std::atomic<bool>> answered_;
};

// How long a service waits for its peer, each on the clock of `timers`; when
// one passes, the connection is closed (pending work sees the peer's loss).
struct ServiceDeadlines {
  // From the connect to the client's hello.
  std::chrono::milliseconds hello{10'000};
  // From the hello to the first call or message.
  std::chrono::milliseconds request{30'000};
  // For each reply to be handed to the socket: a client that stops reading
  // must not hold the service's writer.
  std::chrono::milliseconds replyWrite{30'000};
};

// What one method's call or message may carry in blobs, inline and sealed
// together; a larger one is answered "reply invalid" before its blobs are
// read (inline bytes are read past, sealed memfds are never read).
using ArgumentLimit = std::function<std::size_t(std::string_view method)>;

struct ServiceOptions {
  Timers timers;
  ServiceDeadlines deadlines;
  // Null: every method may carry kMaxMessageBytes.
  ArgumentLimit argumentLimit;
};

// A service stops reading a connection while this many calls wait for their
// answer, or while this many bytes (their arguments and the replies the peer
// has not read yet) are held for more than one call; it reads on once the
// handler or the peer catches up. A client that sends without reading holds
// no more than this beside one call's arguments.
inline constexpr std::size_t kMaxUnansweredCalls = 64;
inline constexpr std::size_t kMaxHeldBytes = 32 * 1024 * 1024;

// Delivered for every call and every one-way message of a connection, in
// order, on the connection's strand; long work belongs elsewhere (a job
// pool), as the strand also carries the connection's writes.
using CallHandler = std::function<void(const std::string& method, Message args, ReplyHandle reply)>;

// One end of an IPC connection over a Unix stream socket. Several calls may
// be in flight; replies are matched by id and may arrive in any order. Each
// connection is an actor on a strand of the process's IPC threads: a
// coroutine reads frames, a queue writes them (sends from other threads are
// posted to it), so no thread is held per connection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Covers an activated service's cold start (it loads its libraries before
  // it accepts) on a busy machine, not only the exchange itself.
  static constexpr std::chrono::seconds kHelloWait{30};

  // Client end: sends the hello with the method-table hash and waits for the
  // service's acknowledgement, at most kHelloWait. Throws IpcError (invalid)
  // when the service refuses the hello, closes the socket or stays silent.
  // With a requirement, the service's acknowledgement must carry kernel-vouched
  // credentials that meet it.
  static std::shared_ptr<Connection> openClient(posix::UniqueFd socket, std::uint64_t tableHash,
                                                const std::optional<PeerRequirement>& service = std::nullopt);
  // The same hello for an actor: spoken on the connection's strand, so the
  // calling coroutine is suspended, never a thread, and resumes on its own
  // executor. The hello wait runs on `timers`' clock. The blocking form above
  // is for self-test switches, tests and forked children.
  static asio::awaitable<std::shared_ptr<Connection>> openClientAsync(
      posix::UniqueFd socket, std::uint64_t tableHash, std::optional<PeerRequirement> service = std::nullopt,
      Timers timers = Timers::system());
  // Service end: the first frame must be a hello with the same table hash,
  // else the socket is closed without an answer. `onClose` runs once on the
  // connection's strand when the peer goes away or the connection is invalidated.
  // With options, the deadlines above apply.
  static std::shared_ptr<Connection> openService(posix::UniqueFd socket, std::uint64_t tableHash,
                                                 CallHandler handler, std::function<void()> onClose = {},
                                                 std::optional<ServiceOptions> options = std::nullopt);
  // Invalidates the connection and, off the IPC threads, waits for its
  // reader to end, so that no handler runs after the connection is gone.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The future fails with IpcError (a DomainError): interrupted (4097) when the peer dies
  // before replying, invalid (4099) after invalidate(), reply invalid (4101)
  // for a malformed reply, or the domain and code the service sent.
  std::future<Message> call(const std::string& method, Message args = {});
  // The same call for an actor: suspends the calling coroutine, never a
  // thread, and resumes it on its own executor with the reply or the error
  // above. Cancelling `token` ends the wait with exec::CancellationError at
  // once; a reply that comes later is dropped (the service learns of it only
  // through a "cancel:" message the caller sends itself).
  asio::awaitable<Message> callAsync(std::string method, Message args = {}, exec::CancelToken token = {});
  // A message without reply (for example "cancel:").
  void sendOneWay(const std::string& method, Message args = {});
  // Closes the connection; pending calls fail as invalid.
  void invalidate();
  // Blocks until the reader has ended (the peer closed or invalidate()) and
  // `onClose` has run. Returns at once on the IPC threads (inside a handler
  // or `onClose`), where waiting would hold the thread the reader needs.
  void waitClosed();
  // The process at the other end as the kernel vouched for it: on the client
  // the service that answered the hello, on the service the client that
  // connected. 0 when unknown.
  pid_t processIdentifier() const { return peerPid_; }
  // That process's user id; nothing when unknown.
  std::optional<uid_t> userIdentifier() const { return peerUid_; }

 private:
  friend struct CallInitiation;
  explicit Connection(std::shared_ptr<Channel> channel);
  // The client's last step after the service's acknowledgement: the table
  // and the service's credentials checked, then the reader started.
  void admit(const Frame& ack, std::uint64_t tableHash, const std::optional<PeerRequirement>& service);
  // Called once with the reply or the failure of one call.
  using Completion = std::function<void(std::exception_ptr failure, Message result)>;
  Completion takePending(std::uint64_t id);
  // Registers a call and queues its frame; returns its id, 0 when it failed at once.
  std::uint64_t startCall(const std::string& method, Message args, Completion complete);

  // Everything the connection's strand and its replies share.
  std::shared_ptr<Channel> channel_;
  pid_t peerPid_ = 0;
  std::optional<uid_t> peerUid_;
};

// A stable hash of a method table (its names in order); both sides compile
// the same table and compare the hash at hello.
std::uint64_t methodTableHash(const std::vector<std::string>& selectors);

}  // namespace tolvane::xpc
