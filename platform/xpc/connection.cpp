#include "platform/xpc/connection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/exec/actor.h"
#include "platform/exec/cancellation_error.h"
#include "platform/xpc/frame.h"

namespace tolvane::xpc {

// Named, not anonymous: Channel (declared in the header) holds these.
namespace connection_internal {

// Threads that run every connection's strand. One: handlers are short (jobs
// run on pools of their own), and a single thread wakes least per frame.
constexpr int kIpcThreads = 1;
thread_local bool onIpcThread = false;

asio::io_context& ipcContext() {
  // Never destroyed: connections and their replies may outlive main().
  static asio::io_context* const context = [] {
    auto* io = new asio::io_context(kIpcThreads);
    for (int i = 0; i < kIpcThreads; ++i) {
      std::thread([io] {
        onIpcThread = true;
        auto work = asio::make_work_guard(*io);
        for (;;) {
          try {
            io->run();
            return;
          } catch (...) {
            // A throwing completion ends only itself.
          }
        }
      }).detach();
    }
    return io;
  }();
  return *context;
}

using Completion = std::function<void(std::exception_ptr failure, Message result)>;

// One frame waiting for the socket. The frame sits behind a pointer so that
// a half-sent frame's sender may point into it while the entry moves.
struct Outgoing {
  std::unique_ptr<Frame> frame;
  std::unique_ptr<FrameSender> sender;
  // Told how the send ended (null = every byte handed to the socket).
  std::function<void(std::exception_ptr)> done;
  // Cancelled when the send ended: stops the reply-write deadline.
  exec::CancelToken written;
  // What the service holds for the peer until the frame is out (see
  // kMaxHeldBytes), and for a reply, the call's arguments it releases.
  std::size_t bytes = 0;
  bool answersCall = false;
  std::size_t argumentBytes = 0;
};

}  // namespace connection_internal

using connection_internal::Completion;
using connection_internal::ipcContext;
using connection_internal::onIpcThread;
using connection_internal::Outgoing;

struct Channel : std::enable_shared_from_this<Channel> {
  explicit Channel(posix::UniqueFd fd)
      : socket(std::move(fd)),
        strand(asio::make_strand(ipcContext().get_executor())),
        stream(strand, socket.get()),
        room(strand) {}
  ~Channel() { stream.release(); }  // `socket` closes the descriptor

  posix::UniqueFd socket;
  exec::Strand strand;
  // Only waited on for readiness; the reads and writes are our own
  // non-blocking recvmsg/sendmsg. Touched on the strand only.
  asio::posix::stream_descriptor stream;
  // Set from any thread; a shutdown of the socket wakes the strand's waits.
  std::atomic<bool> closed{false};
  std::atomic<bool> invalidated{false};
  // Service end with deadlines.
  std::optional<ServiceOptions> options;
  CallHandler handler;
  std::function<void()> onClose;
  // Cancelled when the hello, and the first request, have arrived.
  exec::CancelToken helloArrived;
  exec::CancelToken requestArrived;

  // Calls awaiting their reply; taken from any thread.
  std::mutex pendingMutex;
  std::map<std::uint64_t, Completion> pending;
  std::uint64_t nextId = 1;

  // The write queue, on the strand only.
  std::deque<Outgoing> queue;
  bool writing = false;

  // The service's backpressure, on the strand only: calls handed to the
  // handler and not yet answered, and the bytes held for them (arguments,
  // replies not yet out). `room` never expires on its own: cancelling it
  // wakes a reader that stopped for room.
  std::size_t unansweredCalls = 0;
  std::size_t argumentBytes = 0;
  std::size_t queuedBytes = 0;
  asio::steady_timer room;

  // The reader's end, for waitClosed() and the destructor.
  std::mutex endMutex;
  std::condition_variable endChanged;
  bool readerRunning = false;
};

namespace {

// Sealed blobs at least this large are mapped; smaller ones are read into a
// buffer, so that many small ones hold no descriptors and mappings.
constexpr std::size_t kMapSealedBytes = 1 << 20;
// A blob that arrived sealed and is sent on at least this large travels as
// its memory file again rather than inline.
constexpr std::size_t kPassOnSealedBytes = 64 * 1024;

// `budget` is what the message may still carry; the size is checked against
// it before anything is allocated or mapped.
Blob readSealedMemfd(posix::UniqueFd fd, std::size_t& budget) {
  int seals = ::fcntl(fd.get(), F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (static_cast<unsigned>(seals) & kBlobSeals) != kBlobSeals || ::fstat(fd.get(), &st) != 0)
    throw IpcError::replyInvalid("A large blob did not arrive in a sealed memory file.");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > budget)
    throw IpcError::replyInvalid("A large blob is too large.");
  const auto size = static_cast<std::size_t>(st.st_size);
  budget -= size;
  if (size >= kMapSealedBytes) {
    try {
      return Blob::mapSealed(std::move(fd), size);
    } catch (const std::system_error&) {
      throw IpcError::replyInvalid("A large blob could not be mapped.");
    }
  }
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd.get(), bytes.get() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw IpcError::replyInvalid("A large blob could not be read.");
    done += static_cast<std::size_t>(n);
  }
  return Blob::adopt(std::move(bytes), size);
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
    const bool passOn = blob.sealedDescriptor() >= 0 && blob.size() >= kPassOnSealedBytes;
    if (passOn || (inlineBytes > budget && blob.size() > 4096)) {
      inlineBytes -= blob.size();
      sealed.push_back({i, message.fds.size()});
      if (passOn) {
        posix::UniqueFd copy(::fcntl(blob.sealedDescriptor(), F_DUPFD_CLOEXEC, 0));
        if (!copy) posix::throwErrno(errno, "F_DUPFD_CLOEXEC");
        message.fds.push_back(std::move(copy));
      } else {
        message.fds.push_back(sealedMemoryFile(blob));
      }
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

// `budget` is what the message may carry in blobs, inline and sealed.
Message toMessage(Frame frame, std::size_t budget = kMaxMessageBytes) {
  Message message;
  if (auto it = frame.header.find("fields"); it != frame.header.end() && it->is_object())
    message.fields = std::move(*it);
  message.blobs = std::move(frame.blobs);
  std::vector<bool> used(frame.fds.size(), false);
  for (const auto& blob : message.blobs) {
    if (blob.size() > budget) throw IpcError::replyInvalid("A blob is too large.");
    budget -= blob.size();
  }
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
      message.blobs[blob] = readSealedMemfd(std::move(frame.fds[fd]), budget);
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

// Stops further sends and wakes the strand's waits on the socket. Safe from
// any thread: a deadline closes a channel whose writer is stuck.
void closeChannel(Channel& channel) {
  channel.closed = true;
  ::shutdown(channel.socket.get(), SHUT_RDWR);
  // A reader stopped for room is not waiting on the socket.
  if (auto live = channel.weak_from_this().lock()) asio::post(live->strand, [live] { live->room.cancel(); });
}

// On the strand: the bytes of a message's blobs, what it holds in memory.
std::size_t blobBytes(const Blobs& blobs) {
  std::size_t total = 0;
  for (const auto& blob : blobs) total += blob.size();
  return total;
}

bool needsRoom(const Channel& channel) {
  if (channel.unansweredCalls >= kMaxUnansweredCalls) return true;
  // One call may hold a large argument for as long as its work runs; the
  // peer's polls and cancels must still be read meanwhile.
  return channel.argumentBytes + channel.queuedBytes >= kMaxHeldBytes &&
         (channel.unansweredCalls > 1 || channel.queuedBytes > 0);
}

// Closes the channel when `delay` passes before `token` is cancelled.
void closeAfter(const std::shared_ptr<Channel>& channel, std::chrono::milliseconds delay, exec::CancelToken token) {
  channel->options->timers.after(delay, std::move(token), [weak = std::weak_ptr<Channel>(channel)] {
    if (auto live = weak.lock()) closeChannel(*live);
  });
}

Completion takePendingCall(Channel& channel, std::uint64_t id) {
  std::lock_guard lock(channel.pendingMutex);
  auto it = channel.pending.find(id);
  if (it == channel.pending.end()) return {};
  Completion complete = std::move(it->second);
  channel.pending.erase(it);
  return complete;
}

void failPendingCalls(Channel& channel, const IpcError& error) {
  std::map<std::uint64_t, Completion> pending;
  {
    std::lock_guard lock(channel.pendingMutex);
    pending.swap(channel.pending);
  }
  for (auto& [id, complete] : pending) complete(std::make_exception_ptr(error), {});
}

// Hands as much of the entry's frame to the socket as it takes now. True
// when the send ended (`failure` says how); false when it must wait for room.
bool sendSome(Channel& channel, Outgoing& entry, std::exception_ptr& failure) {
  if (channel.closed) {
    failure = std::make_exception_ptr(IpcError::invalidated());
    return true;
  }
  try {
    // A frame that breaks a limit fails alone, before any byte of it is sent.
    if (!entry.sender) entry.sender = std::make_unique<FrameSender>(*entry.frame);
  } catch (...) {
    failure = std::current_exception();
    return true;
  }
  try {
    return entry.sender->send(channel.socket.get(), MSG_DONTWAIT);
  } catch (...) {
    // Part of a frame may be out: the stream cannot carry another.
    failure = std::current_exception();
    closeChannel(channel);
    return true;
  }
}

void finishSend(Channel& channel, Outgoing& entry, std::exception_ptr failure) {
  entry.written.cancel();
  channel.queuedBytes -= entry.bytes;
  entry.bytes = 0;
  channel.room.cancel();
  if (entry.done) entry.done(failure);
}

// The queue's writer: one at a time, on the strand, until the queue is empty.
asio::awaitable<void> drainWrites(std::shared_ptr<Channel> channel) {
  while (!channel->queue.empty()) {
    Outgoing& entry = channel->queue.front();
    std::exception_ptr failure;
    while (!sendSome(*channel, entry, failure)) {
      boost::system::error_code error;
      auto waited = asio::redirect_error(asio::use_awaitable, error);
      co_await channel->stream.async_wait(asio::posix::descriptor_base::wait_write, waited);
      if (error && !channel->closed) closeChannel(*channel);
    }
    Outgoing sent = std::move(entry);
    channel->queue.pop_front();
    finishSend(*channel, sent, failure);
  }
  channel->writing = false;
}

// On the strand: sends at once when nothing is queued and the socket has
// room, else queues the frame behind the others.
void enqueue(const std::shared_ptr<Channel>& channel, Outgoing entry) {
  if (entry.answersCall) {
    --channel->unansweredCalls;
    channel->argumentBytes -= entry.argumentBytes;
  }
  channel->queuedBytes += entry.bytes;
  if (!channel->writing) {
    std::exception_ptr failure;
    if (sendSome(*channel, entry, failure)) return finishSend(*channel, entry, failure);
  }
  channel->queue.push_back(std::move(entry));
  if (channel->writing) return;
  channel->writing = true;
  asio::co_spawn(channel->strand, drainWrites(channel), asio::detached);
}

// From any thread; frames sent from one thread leave in the order sent.
void postFrame(const std::shared_ptr<Channel>& channel, Outgoing entry) {
  asio::dispatch(channel->strand,
                 [channel, entry = std::move(entry)]() mutable { enqueue(channel, std::move(entry)); });
}

Outgoing outgoing(Frame frame) {
  Outgoing entry;
  entry.frame = std::make_unique<Frame>(std::move(frame));
  return entry;
}

// A reply, under the reply-write deadline when the service has one. Off the
// IPC threads it waits until the reply is out; on them it cannot, as the
// write may need the very thread it would block.
bool sendAnswer(const std::shared_ptr<Channel>& channel, Frame frame, std::size_t bytes, std::size_t argumentBytes) {
  Outgoing entry = outgoing(std::move(frame));
  entry.bytes = bytes;
  entry.answersCall = true;
  entry.argumentBytes = argumentBytes;
  if (channel->options) closeAfter(channel, channel->options->deadlines.replyWrite, entry.written);
  if (onIpcThread) {
    const bool open = !channel->closed;
    postFrame(channel, std::move(entry));
    return open;
  }
  auto result = std::make_shared<std::promise<bool>>();
  auto sent = result->get_future();
  entry.done = [result](std::exception_ptr failure) { result->set_value(failure == nullptr); };
  postFrame(channel, std::move(entry));
  return sent.get();
}

IpcError interruptedBy(std::exception_ptr cause) {
  try {
    std::rethrow_exception(cause);
  } catch (const IpcError& error) {
    return IpcError(kCocoaErrorDomain, kConnectionInterrupted, "The connection was interrupted.",
                    std::make_shared<IpcError>(error));
  } catch (...) {
  }
  return IpcError::interrupted();
}

std::string methodOf(const nlohmann::json& header) {
  const auto it = header.find("method");
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What a call or message to `method` may carry, on a service with a cap.
std::size_t argumentLimit(const Channel& channel, const std::string& method) {
  if (!channel.options || !channel.options->argumentLimit) return kMaxMessageBytes;
  return std::min(channel.options->argumentLimit(method), kMaxMessageBytes);
}

// The service's cap applied to inline blobs before they are read; frames
// other than calls and messages carry none to a service.
InlineBlobLimit inlineLimit(const Channel& channel) {
  if (!channel.options || !channel.options->argumentLimit) return {};
  return [&channel](const nlohmann::json& header) -> std::size_t {
    const auto kind = header.find("kind");
    if (kind == header.end() || !kind->is_string() || (*kind != "call" && *kind != "oneway")) return 0;
    return argumentLimit(channel, methodOf(header));
  };
}

// Receives the next frame; `got` stays false at a clean end of stream.
// Returns the failure instead of throwing it (no co_await inside a try).
asio::awaitable<std::exception_ptr> receiveNext(Channel& channel, Frame& frame, bool& got) {
  FrameReceiver receiver(frame, inlineLimit(channel));
  for (;;) {
    FrameReceiver::Status status = FrameReceiver::Status::wouldBlock;
    std::exception_ptr failure;
    try {
      status = receiver.receive(channel.socket.get(), MSG_DONTWAIT);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return failure;
    if (status == FrameReceiver::Status::complete) got = true;
    if (status != FrameReceiver::Status::wouldBlock) co_return nullptr;
    boost::system::error_code error;
    auto waited = asio::redirect_error(asio::use_awaitable, error);
    co_await channel.stream.async_wait(asio::posix::descriptor_base::wait_read, waited);
    if (error) co_return std::make_exception_ptr(IpcError::interrupted());
  }
}

// The failure of one call from its reply frame, or its result.
void completeCall(Channel& channel, Frame frame) {
  std::uint64_t id = frame.header.value("id", std::uint64_t{0});
  Completion complete = takePendingCall(channel, id);
  if (!complete) return;  // a second reply to one call, or one the caller gave up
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
}

// Handles one incoming frame on the strand; false ends the connection.
bool dispatchFrame(const std::shared_ptr<Channel>& channel, Frame frame, bool isService, std::uint64_t tableHash,
                   bool& helloDone) {
  const std::string kind = frame.header.value("kind", "");
  if (!helloDone) {
    // A peer built from another method table never gets to call anything.
    if (!isHelloFor(frame, tableHash)) return false;
    Frame ack = helloFrame(tableHash);
    ack.attachCredentials = true;
    enqueue(channel, outgoing(std::move(ack)));
    helloDone = true;
    channel->helloArrived.cancel();
    if (channel->options) closeAfter(channel, channel->options->deadlines.request, channel->requestArrived);
    return true;
  }
  if (kind == "call" || kind == "oneway") {
    if (!isService) return false;
    channel->requestArrived.cancel();
    const std::string method = methodOf(frame.header);
    const bool refused = frame.blobsRefused;
    const std::uint64_t id = frame.header.value("id", std::uint64_t{0});
    Message args;
    std::exception_ptr failure;
    try {
      if (refused) throw IpcError::replyInvalid("The arguments are too large for this method.");
      args = toMessage(std::move(frame), argumentLimit(*channel, method));
    } catch (const IpcError&) {
      failure = std::current_exception();
      args = {};
    }
    ReplyHandle reply;
    if (kind == "call") {
      // Held until the answer is queued (see kMaxHeldBytes).
      const std::size_t held = blobBytes(args.blobs);
      ++channel->unansweredCalls;
      channel->argumentBytes += held;
      reply = ReplyHandle(channel, id, held);
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const IpcError& error) {
        reply.fail(error);
      }
      return true;
    }
    if (channel->handler) channel->handler(method, std::move(args), std::move(reply));
    return true;
  }
  if (kind == "reply" && !isService) {
    completeCall(*channel, std::move(frame));
    return true;
  }
  return false;
}

// The connection's reader: one frame at a time until the peer leaves, the
// channel is closed or a frame breaks the protocol.
asio::awaitable<void> readFrames(std::shared_ptr<Channel> channel, bool isService, std::uint64_t tableHash) {
  bool helloDone = !isService;
  IpcError ending = IpcError::interrupted();
  for (;;) {
    while (isService && !channel->closed && needsRoom(*channel)) {
      channel->room.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code error;
      co_await channel->room.async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
    Frame frame;
    bool got = false;
    std::exception_ptr failure = co_await receiveNext(*channel, frame, got);
    if (failure) ending = interruptedBy(failure);
    // Frames still buffered when the connection was closed go unanswered.
    if (failure || !got || channel->closed) break;
    bool goOn = false;
    try {
      goOn = dispatchFrame(channel, std::move(frame), isService, tableHash, helloDone);
    } catch (const IpcError&) {
      ending = interruptedBy(std::current_exception());
    } catch (const std::exception&) {
    }
    if (!goOn) break;
  }
  closeChannel(*channel);
  channel->helloArrived.cancel();
  channel->requestArrived.cancel();
  failPendingCalls(*channel, channel->invalidated ? IpcError::invalidated() : ending);
  if (channel->onClose) channel->onClose();
  // What the handlers hold may point back at the connection.
  channel->handler = nullptr;
  channel->onClose = nullptr;
  {
    std::lock_guard lock(channel->endMutex);
    channel->readerRunning = false;
  }
  channel->endChanged.notify_all();
}

void startReader(const std::shared_ptr<Channel>& channel, bool isService, std::uint64_t tableHash) {
  {
    std::lock_guard lock(channel->endMutex);
    channel->readerRunning = true;
  }
  asio::co_spawn(channel->strand, readFrames(channel, isService, tableHash), asio::detached);
}

// Waits for the reader's end, except where waiting could hold the very
// thread the reader needs.
void awaitReader(Channel& channel) {
  if (onIpcThread) return;
  std::unique_lock lock(channel.endMutex);
  channel.endChanged.wait(lock, [&] { return !channel.readerRunning; });
}

}  // namespace

ReplyHandle::ReplyHandle(std::shared_ptr<Channel> channel, std::uint64_t id, std::size_t argumentBytes)
    : channel_(std::move(channel)),
      id_(id),
      argumentBytes_(argumentBytes),
      answered_(std::make_shared<std::atomic<bool>>(false)) {}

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
  if (!channel_ || answered_->load()) return false;
  std::optional<Frame> frame;
  const std::size_t bytes = blobBytes(message.blobs);
  try {
    frame = toFrame({{"kind", "reply"}, {"id", id_}}, std::move(message));
  } catch (const std::exception&) {
    // A reply that cannot be framed still answers the call.
    fail(kCocoaErrorDomain, kReplyInvalid, "The reply was invalid.");
    return false;
  }
  if (answered_->exchange(true)) return false;
  return sendAnswer(channel_, std::move(*frame), bytes, argumentBytes_);
}

bool ReplyHandle::fail(const std::string& domain, int code, const std::string& description) {
  if (!channel_ || answered_->exchange(true)) return false;
  nlohmann::json header = {{"kind", "reply"},
                           {"id", id_},
                           {"error", {{"domain", domain}, {"code", code}, {"description", description}}}};
  // A header without blobs or descriptors frames without fail.
  return sendAnswer(channel_, toFrame(std::move(header), {}), 0, argumentBytes_);
}

Connection::Connection(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

namespace {

// How the client's hello ended: the failure (returned, not thrown: no
// co_await inside a try), or whether the acknowledgement came and what it said.
struct HelloOutcome {
  std::exception_ptr failure;
  bool answered = false;
  Frame ack;
};

// The client's hello on the channel's strand: the hello out, then the
// service's acknowledgement in, each waiting on the socket without holding a
// thread. The outcome is its own, so a caller that is gone leaves nothing to write.
asio::awaitable<HelloOutcome> exchangeHello(std::shared_ptr<Channel> channel, std::uint64_t tableHash) {
  HelloOutcome outcome;
  const Frame hello = helloFrame(tableHash);
  FrameSender sender(hello);
  for (;;) {
    bool sent = false;
    try {
      sent = sender.send(channel->socket.get(), MSG_DONTWAIT);
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    if (outcome.failure) co_return outcome;
    if (sent) break;
    boost::system::error_code error;
    co_await channel->stream.async_wait(asio::posix::descriptor_base::wait_write,
                                        asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      outcome.failure = std::make_exception_ptr(IpcError::interrupted());
      co_return outcome;
    }
  }
  outcome.failure = co_await receiveNext(*channel, outcome.ack, outcome.answered);
  co_return outcome;
}

// What a hello that did not end in an acknowledgement says. A service that
// ends or resets the socket before answering has not admitted us (a retiring
// process's refusal reaches us as a reset, since our hello is still unread in
// its buffer); the caller may try the next instance. Anything else, the hello
// wait passing included, invalidates the connection.
IpcError helloFailure(std::exception_ptr failure, bool timedOut) {
  const auto invalid = [](const IpcError& cause) {
    return IpcError(kCocoaErrorDomain, kConnectionInvalid, "The connection was invalidated.",
                    std::make_shared<IpcError>(cause));
  };
  if (timedOut) return invalid(IpcError::interrupted("The service did not answer the hello in time."));
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const IpcError& error) {
      const auto& cause = error.underlying();
      if (!cause || (cause->code() != ECONNRESET && cause->code() != EPIPE)) return invalid(error);
    } catch (const std::exception& error) {
      return invalid(IpcError::interrupted(error.what()));
    }
  }
  return invalid(IpcError::invalidated(kClosedBeforeAdmissionDescription));
}

}  // namespace

asio::awaitable<std::shared_ptr<Connection>> Connection::openClientAsync(posix::UniqueFd socket, std::uint64_t tableHash,
                                                                         std::optional<PeerRequirement> service,
                                                                         Timers timers) {
  std::shared_ptr<Connection> connection(new Connection(std::make_shared<Channel>(std::move(socket))));
  const std::shared_ptr<Channel> channel = connection->channel_;
  // The service's acknowledgement carries its credentials; under socket
  // activation SO_PEERCRED would name whoever called listen() instead.
  const int on = 1;
  ::setsockopt(channel->socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  // A service that never answers the hello has its socket closed at the
  // hello wait, which ends the exchange.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  exec::CancelToken answeredInTime;
  timers.after(kHelloWait, answeredInTime, [weak = std::weak_ptr<Channel>(channel), timedOut] {
    if (auto live = weak.lock()) {
      *timedOut = true;
      closeChannel(*live);
    }
  });
  asio::awaitable<HelloOutcome> exchange = exchangeHello(channel, tableHash);
  const HelloOutcome outcome = co_await asio::co_spawn(channel->strand, std::move(exchange), asio::use_awaitable);
  answeredInTime.cancel();
  if (outcome.failure || !outcome.answered || *timedOut) throw helloFailure(outcome.failure, *timedOut);
  connection->admit(outcome.ack, tableHash, service);
  co_return connection;
}

void Connection::admit(const Frame& ack, std::uint64_t tableHash, const std::optional<PeerRequirement>& service) {
  if (!isHelloFor(ack, tableHash)) throw IpcError::invalidated();
  if (service) {
    if (!ack.credentials) throw IpcError::invalidated("The service did not prove who it is.");
    verifyPeer(*ack.credentials, *service);
  }
  if (ack.credentials) {
    peerPid_ = ack.credentials->pid;
    peerUid_ = ack.credentials->uid;
  }
  startReader(channel_, false, tableHash);
}

std::shared_ptr<Connection> Connection::openClient(posix::UniqueFd socket, std::uint64_t tableHash,
                                                   const std::optional<PeerRequirement>& service) {
  std::shared_ptr<Connection> connection(new Connection(std::make_shared<Channel>(std::move(socket))));
  const int fd = connection->channel_->socket.get();
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  // The hello is spoken on the caller's thread, before the strand reads (so
  // it needs no IPC thread, e.g. in a forked child); a service that never
  // answers it holds the caller at most the hello wait.
  const timeval helloWait{static_cast<time_t>(kHelloWait.count()), 0};
  const timeval noWait{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &helloWait, sizeof(helloWait));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &helloWait, sizeof(helloWait));
  Frame ack;
  bool answered = false;
  std::exception_ptr failure;
  try {
    sendFrame(fd, helloFrame(tableHash));
    answered = receiveFrame(fd, ack);
  } catch (...) {
    failure = std::current_exception();
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noWait, sizeof(noWait));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &noWait, sizeof(noWait));
  if (failure || !answered) throw helloFailure(failure, false);
  connection->admit(ack, tableHash, service);
  return connection;
}

std::shared_ptr<Connection> Connection::openService(posix::UniqueFd socket, std::uint64_t tableHash,
                                                    CallHandler handler, std::function<void()> onClose,
                                                    std::optional<ServiceOptions> options) {
  auto channel = std::make_shared<Channel>(std::move(socket));
  channel->handler = std::move(handler);
  channel->onClose = std::move(onClose);
  channel->options = std::move(options);
  std::shared_ptr<Connection> connection(new Connection(channel));
  if (channel->options) closeAfter(channel, channel->options->deadlines.hello, channel->helloArrived);
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(channel->socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
    connection->peerPid_ = peer.pid;
    connection->peerUid_ = peer.uid;
  }
  startReader(channel, true, tableHash);
  return connection;
}

Connection::~Connection() {
  invalidate();
  awaitReader(*channel_);
}

Connection::Completion Connection::takePending(std::uint64_t id) { return takePendingCall(*channel_, id); }

std::uint64_t Connection::startCall(const std::string& method, Message args, Completion complete) {
  std::uint64_t id;
  {
    std::lock_guard lock(channel_->pendingMutex);
    if (channel_->closed) {
      const IpcError error = channel_->invalidated ? IpcError::invalidated() : IpcError::interrupted();
      complete(std::make_exception_ptr(error), {});
      return 0;
    }
    id = channel_->nextId++;
    channel_->pending.emplace(id, std::move(complete));
  }
  Outgoing entry;
  try {
    entry = outgoing(toFrame({{"kind", "call"}, {"id", id}, {"method", method}}, std::move(args)));
  } catch (...) {
    if (Completion failed = takePending(id)) failed(std::current_exception(), {});
    return id;
  }
  entry.done = [weak = std::weak_ptr<Channel>(channel_), id](std::exception_ptr failure) {
    if (!failure) return;
    if (const auto live = weak.lock())
      if (Completion failed = takePendingCall(*live, id)) failed(failure, {});
  };
  postFrame(channel_, std::move(entry));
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
        token.onCancel([weak = std::weak_ptr<Channel>(connection->channel_), id] {
          const auto live = weak.lock();
          if (!live) return;
          if (Completion complete = takePendingCall(*live, id))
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
  // One-way messages to a closed connection are dropped, as the caller
  // cannot be told about them.
  if (channel_->closed) return;
  try {
    postFrame(channel_, outgoing(toFrame({{"kind", "oneway"}, {"method", method}}, std::move(args))));
  } catch (const std::exception&) {
  }
}

void Connection::invalidate() {
  channel_->invalidated = true;
  closeChannel(*channel_);
}

void Connection::waitClosed() { awaitReader(*channel_); }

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
