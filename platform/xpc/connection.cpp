#include "platform/xpc/connection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/exec/cancellation_error.h"
#include "platform/xpc/frame.h"

namespace tolvane::xpc {

struct Channel {
  posix::UniqueFd socket;
  std::mutex writeMutex;
  std::atomic<bool> closed{false};
  // Service end with deadlines: the reply-write deadline of each reply.
  std::optional<ServiceOptions> options;
};

namespace {

constexpr unsigned kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

posix::UniqueFd sealedMemfd(const std::vector<std::uint8_t>& bytes) {
  posix::UniqueFd fd(::memfd_create("tolvane-xpc-blob", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) posix::throwErrno(errno, "memfd_create");
  posix::writeAll(fd.get(), bytes);
  if (::fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) posix::throwErrno(errno, "F_ADD_SEALS");
  return fd;
}

// `budget` is what the message may still carry; the size is checked against
// it before anything is allocated.
std::vector<std::uint8_t> readSealedMemfd(int fd, std::size_t& budget) {
  int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (static_cast<unsigned>(seals) & kRequiredSeals) != kRequiredSeals || ::fstat(fd, &st) != 0)
    throw IpcError::replyInvalid("A large blob did not arrive in a sealed memory file.");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > budget)
    throw IpcError::replyInvalid("A large blob is too large.");
  budget -= static_cast<std::size_t>(st.st_size);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw IpcError::replyInvalid("A large blob could not be read.");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Moves blobs that would pass the frame cap into sealed memfds, noting in
// the header which descriptor carries which blob.
Frame toFrame(nlohmann::json header, Message message) {
  Frame frame;
  std::size_t inlineBytes = 0;
  for (const auto& blob : message.blobs) inlineBytes += blob.size();
  nlohmann::json sealed = nlohmann::json::array();
  std::size_t budget = kMaxFrameBytes - kMaxHeaderBytes;
  for (std::size_t i = 0; i < message.blobs.size(); ++i) {
    auto& blob = message.blobs[i];
    if (inlineBytes > budget && blob.size() > 4096) {
      inlineBytes -= blob.size();
      sealed.push_back({i, message.fds.size()});
      message.fds.push_back(sealedMemfd(blob));
      blob.clear();
    }
  }
  if (!sealed.empty()) header["sealedBlobs"] = sealed;
  header["fields"] = std::move(message.fields);
  frame.header = std::move(header);
  frame.blobs = std::move(message.blobs);
  frame.fds = std::move(message.fds);
  return frame;
}

Message toMessage(Frame frame) {
  Message message;
  if (auto it = frame.header.find("fields"); it != frame.header.end() && it->is_object())
    message.fields = std::move(*it);
  message.blobs = std::move(frame.blobs);
  std::vector<bool> used(frame.fds.size(), false);
  std::size_t budget = kMaxMessageBytes;
  for (const auto& blob : message.blobs) budget -= blob.size();  // inline blobs are within the frame cap
  if (auto it = frame.header.find("sealedBlobs"); it != frame.header.end()) {
    if (!it->is_array()) throw IpcError::replyInvalid("The sealed blob list is malformed.");
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_number_unsigned())
        throw IpcError::replyInvalid("The sealed blob list is malformed.");
      auto blob = pair[0].get<std::size_t>();
      auto fd = pair[1].get<std::size_t>();
      if (blob >= message.blobs.size() || fd >= frame.fds.size() || used[fd])
        throw IpcError::replyInvalid("The sealed blob list is malformed.");
      if (!message.blobs[blob].empty()) throw IpcError::replyInvalid("The sealed blob list is malformed.");
      message.blobs[blob] = readSealedMemfd(frame.fds[fd].get(), budget);
      used[fd] = true;
    }
  }
  for (std::size_t i = 0; i < frame.fds.size(); ++i)
    if (!used[i]) message.fds.push_back(std::move(frame.fds[i]));
  return message;
}

// The handshake: each side names the method table it was built from.
Frame helloFrame(std::uint64_t tableHash) {
  Frame hello;
  hello.header = {{"kind", "hello"}, {"table", tableHash}};
  return hello;
}

bool isHelloFor(const Frame& frame, std::uint64_t tableHash) {
  return frame.header.value("kind", "") == "hello" && frame.header.value("table", std::uint64_t{0}) == tableHash;
}

// Stops further sends and wakes the reader, and a writer blocked in a send.
// Takes no lock: a deadline closes a channel whose writer is stuck.
void closeChannel(Channel& channel) {
  channel.closed = true;
  ::shutdown(channel.socket.get(), SHUT_RDWR);
}

// Closes the channel when `delay` passes before `token` is cancelled.
void closeAfter(const std::shared_ptr<Channel>& channel, std::chrono::milliseconds delay, exec::CancelToken token) {
  channel->options->timers.after(delay, std::move(token), [weak = std::weak_ptr<Channel>(channel)] {
    if (auto live = weak.lock()) closeChannel(*live);
  });
}

void send(Channel& channel, const Frame& frame) {
  std::lock_guard lock(channel.writeMutex);
  if (channel.closed) throw IpcError::invalidated();
  sendFrame(channel.socket.get(), frame);
}

// A reply, under the reply-write deadline when the service has one.
void sendAnswer(const std::shared_ptr<Channel>& channel, const Frame& frame) {
  if (!channel->options) return send(*channel, frame);
  exec::CancelToken written;
  closeAfter(channel, channel->options->deadlines.replyWrite, written);
  try {
    send(*channel, frame);
  } catch (...) {
    written.cancel();
    throw;
  }
  written.cancel();
}

void sendReply(const std::shared_ptr<Channel>& channel, std::uint64_t id, Message message) {
  sendAnswer(channel, toFrame({{"kind", "reply"}, {"id", id}}, std::move(message)));
}

}  // namespace

ReplyHandle::ReplyHandle(std::shared_ptr<Channel> channel, std::uint64_t id)
    : channel_(std::move(channel)), id_(id), answered_(std::make_shared<std::atomic<bool>>(false)) {}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    this->~ReplyHandle();
    new (this) ReplyHandle(std::move(other));
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (channel_ && !answered_->load()) fail(kCocoaErrorDomain, kReplyInvalid, "The reply was invalid.");
}

bool ReplyHandle::reply(Message message) {
  if (!channel_ || answered_->exchange(true)) return false;
  try {
    sendReply(channel_, id_, std::move(message));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ReplyHandle::fail(const std::string& domain, int code, const std::string& description) {
  if (!channel_ || answered_->exchange(true)) return false;
  try {
    nlohmann::json header = {{"kind", "reply"},
                             {"id", id_},
                             {"error", {{"domain", domain}, {"code", code}, {"description", description}}}};
    sendAnswer(channel_, toFrame(std::move(header), {}));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Connection::Connection(posix::UniqueFd socket) : channel_(std::make_shared<Channel>()) {
  channel_->socket = std::move(socket);
}

std::shared_ptr<Connection> Connection::openClient(posix::UniqueFd socket, std::uint64_t tableHash,
                                                   const std::optional<PeerRequirement>& service) {
  std::shared_ptr<Connection> connection(new Connection(std::move(socket)));
  // The service's acknowledgement carries its credentials; under socket
  // activation SO_PEERCRED would name whoever called listen() instead.
  const int on = 1;
  ::setsockopt(connection->channel_->socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  Frame ack;
  // A service that never answers the hello must not hold the caller.
  const timeval helloWait{static_cast<time_t>(kHelloWait.count()), 0};
  const timeval noWait{0, 0};
  const int fd = connection->channel_->socket.get();
  try {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &helloWait, sizeof(helloWait));
    send(*connection->channel_, helloFrame(tableHash));
    if (!receiveFrame(fd, ack)) throw IpcError::invalidated();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noWait, sizeof(noWait));
  } catch (const IpcError& error) {
    throw IpcError(kCocoaErrorDomain, kConnectionInvalid, "The connection was invalidated.",
                   std::make_shared<IpcError>(error));
  }
  if (!isHelloFor(ack, tableHash)) throw IpcError::invalidated();
  if (service) {
    if (!ack.credentials) throw IpcError::invalidated("The service did not prove who it is.");
    verifyPeer(*ack.credentials, *service);
  }
  if (ack.credentials) connection->peerPid_ = ack.credentials->pid;
  connection->reader_ = std::thread([c = connection.get(), tableHash] { c->readLoop(false, tableHash); });
  return connection;
}

std::shared_ptr<Connection> Connection::openService(posix::UniqueFd socket, std::uint64_t tableHash,
                                                    CallHandler handler, std::function<void()> onClose,
                                                    std::optional<ServiceOptions> options) {
  std::shared_ptr<Connection> connection(new Connection(std::move(socket)));
  connection->handler_ = std::move(handler);
  connection->onClose_ = std::move(onClose);
  connection->channel_->options = std::move(options);
  if (connection->channel_->options)
    closeAfter(connection->channel_, connection->channel_->options->deadlines.hello, connection->helloArrived_);
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(connection->channel_->socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
    connection->peerPid_ = peer.pid;
  connection->reader_ = std::thread([c = connection.get(), tableHash] { c->readLoop(true, tableHash); });
  return connection;
}

Connection::~Connection() {
  invalidate();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
}

void Connection::readLoop(bool isService, std::uint64_t tableHash) {
  bool helloDone = !isService;
  IpcError ending = IpcError::interrupted();
  try {
    Frame frame;
    while (receiveFrame(channel_->socket.get(), frame)) {
      const std::string kind = frame.header.value("kind", "");
      if (!helloDone) {
        // A peer built from another method table never gets to call anything.
        if (!isHelloFor(frame, tableHash)) break;
        Frame ack = helloFrame(tableHash);
        ack.attachCredentials = true;
        send(*channel_, ack);
        helloDone = true;
        helloArrived_.cancel();
        if (channel_->options) closeAfter(channel_, channel_->options->deadlines.request, requestArrived_);
        continue;
      }
      if (kind == "call" || kind == "oneway") {
        if (!isService) break;
        requestArrived_.cancel();
        std::string method = frame.header.value("method", "");
        ReplyHandle reply;
        if (kind == "call") reply = ReplyHandle(channel_, frame.header.value("id", std::uint64_t{0}));
        Message args;
        try {
          args = toMessage(std::move(frame));
        } catch (const IpcError& error) {
          reply.fail(error);
          continue;
        }
        if (handler_) handler_(method, std::move(args), std::move(reply));
      } else if (kind == "reply" && !isService) {
        std::uint64_t id = frame.header.value("id", std::uint64_t{0});
        Completion complete = takePending(id);
        if (!complete) continue;  // a second reply to one call, or one the caller gave up
        std::exception_ptr failure;
        Message result;
        try {
          if (auto error = frame.header.find("error"); error != frame.header.end()) {
            if (!error->is_object() || !(*error)["code"].is_number_integer() || !(*error)["domain"].is_string())
              throw IpcError::replyInvalid();
            throw IpcError((*error)["domain"].get<std::string>(), (*error)["code"].get<int>(),
                           error->value("description", std::string("The operation could not be completed.")));
          }
          result = toMessage(std::move(frame));
        } catch (...) {
          failure = std::current_exception();
        }
        complete(failure, std::move(result));
      } else {
        break;
      }
    }
  } catch (const IpcError& error) {
    ending = IpcError(kCocoaErrorDomain, kConnectionInterrupted, "The connection was interrupted.",
                      std::make_shared<IpcError>(error));
  } catch (const std::exception&) {
  }
  closeChannel(*channel_);
  helloArrived_.cancel();
  requestArrived_.cancel();
  failPending(invalidated_ ? IpcError::invalidated() : ending);
  if (onClose_) onClose_();
}

void Connection::failPending(const IpcError& error) {
  std::map<std::uint64_t, Completion> pending;
  {
    std::lock_guard lock(pendingMutex_);
    pending.swap(pending_);
  }
  for (auto& [id, complete] : pending) complete(std::make_exception_ptr(error), {});
}

Connection::Completion Connection::takePending(std::uint64_t id) {
  std::lock_guard lock(pendingMutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return {};
  Completion complete = std::move(it->second);
  pending_.erase(it);
  return complete;
}

std::uint64_t Connection::startCall(const std::string& method, Message args, Completion complete) {
  std::uint64_t id;
  {
    std::lock_guard lock(pendingMutex_);
    if (channel_->closed) {
      const IpcError error = invalidated_ ? IpcError::invalidated() : IpcError::interrupted();
      complete(std::make_exception_ptr(error), {});
      return 0;
    }
    id = nextId_++;
    pending_.emplace(id, std::move(complete));
  }
  try {
    send(*channel_, toFrame({{"kind", "call"}, {"id", id}, {"method", method}}, std::move(args)));
  } catch (const IpcError&) {
    if (Completion failed = takePending(id)) failed(std::current_exception(), {});
  }
  return id;
}

std::future<Message> Connection::call(const std::string& method, Message args) {
  auto promise = std::make_shared<std::promise<Message>>();
  auto future = promise->get_future();
  startCall(method, std::move(args), [promise](std::exception_ptr failure, Message result) {
    if (failure)
      promise->set_exception(failure);
    else
      promise->set_value(std::move(result));
  });
  return future;
}

// The start of one awaitable call. A named type rather than a lambda: GCC 12
// mishandles lambdas with captures that are started inside a coroutine.
struct CallInitiation {
  std::shared_ptr<Connection> connection;
  asio::any_io_executor executor;
  exec::CancelToken token;
  std::shared_ptr<std::pair<std::string, Message>> call;

  template <class Handler>
  void operator()(Handler handler) const {
    // Completed exactly once: by the reply, the connection's end or the
    // token, whichever takes the pending entry first; always resumed on the
    // caller's executor, whose context has work while the reply is out.
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto registration = std::make_shared<std::unique_ptr<exec::CancelToken::Registration>>();
    const auto target = asio::get_associated_executor(*shared, executor);
    auto work = std::make_shared<decltype(asio::make_work_guard(target))>(asio::make_work_guard(target));
    auto resume = [shared, registration, target, work](std::exception_ptr failure, Message result) {
      asio::post(target, [shared, registration, work, failure, result = std::move(result)]() mutable {
        registration->reset();
        work->reset();
        (*shared)(failure, std::move(result));
      });
    };
    const std::uint64_t id = connection->startCall(call->first, std::move(call->second), std::move(resume));
    if (id == 0) return;
    // Built in place: the registration type is neither copied nor moved.
    registration->reset(new exec::CancelToken::Registration(
        token.onCancel([weak = std::weak_ptr<Connection>(connection), id] {
          const auto live = weak.lock();
          if (!live) return;
          if (Connection::Completion complete = live->takePending(id))
            complete(std::make_exception_ptr(exec::CancellationError()), {});
        })));
  }
};

asio::awaitable<Message> Connection::callAsync(std::string method, Message args, exec::CancelToken token) {
  token.checkCancellation();
  // Each step its own statement: GCC 12 mishandles co_await inside braces.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<std::pair<std::string, Message>>(std::move(method), std::move(args));
  CallInitiation initiation{shared_from_this(), std::move(executor), token, std::move(call)};
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Message)>(
      std::move(initiation), asio::use_awaitable);
}

void Connection::sendOneWay(const std::string& method, Message args) {
  try {
    send(*channel_, toFrame({{"kind", "oneway"}, {"method", method}}, std::move(args)));
  } catch (const IpcError&) {
    // One-way messages to a closed connection are dropped, as the caller
    // cannot be told about them.
  }
}

void Connection::invalidate() {
  invalidated_ = true;
  closeChannel(*channel_);
}

void Connection::waitClosed() {
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

std::uint64_t methodTableHash(const std::vector<std::string>& selectors) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a, stable across builds
  for (const auto& selector : selectors) {
    for (unsigned char c : selector + "\n") {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

}  // namespace tolvane::xpc
