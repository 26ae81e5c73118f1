/*
 * Accepts peers on a listening socket and turns each admitted one into an open connection. One
 * coroutine takes a client, checks its credentials, awaits the admission and stores the connection
 * under a fresh id; a refused client's socket closes as its descriptor leaves scope. A closing
 * connection posts its own removal to the loop's executor. Those callbacks capture this object, so
 * it must outlive them.
 */
#include "platform/xpc/service_listener.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/exec/run_until_complete.h"
#include "platform/exec/sleep.h"

namespace tolvane::xpc {

namespace {

// Holds only a pointer, so the caller's function must live until the coroutine has run; run()
// blocks for that long.
asio::awaitable<std::optional<ServiceListener::Admission>> admitNow(const ServiceListener::Admit* admit) {
  co_return (*admit)();
}

}  // namespace

ServiceListener::ServiceListener(posix::UniqueFd listener, std::uint64_t tableHash, PeerRequirement peer,
                                 ServiceOptions options)
    : listener_(std::move(listener)), tableHash_(tableHash), peer_(std::move(peer)), options_(std::move(options)) {}

asio::awaitable<posix::UniqueFd> ServiceListener::acceptNext(asio::posix::stream_descriptor& ready,
                                                             std::chrono::milliseconds& backoff) {
  for (;;) {
    // Tries before waiting, so a burst of queued peers is taken without a wait between them.
    posix::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) {
      backoff = std::chrono::milliseconds{0};
      co_return client;
    }
    const int error = errno;
    // A signal or a connection that died in the queue says nothing about the listener, so the next
    // accept follows at once.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      boost::system::error_code waitError;
      co_await ready.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, waitError));
      if (waitError) throw std::system_error(waitError, "waiting for a peer");
      continue;
    }
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) posix::throwErrno(error, "accept4");
    // Exhaustion passes as connections close; retrying at once would spin.
    backoff = std::clamp(backoff * 2, kFirstBackoff, kMaxBackoff);
    co_await exec::sleep(*options_.timers.clock, backoff, exec::CancelToken());
  }
}

asio::awaitable<void> ServiceListener::serve(AdmitAsync admit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The loop never blocks its thread: it waits for the socket instead.
  const int flags = ::fcntl(listener_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK) != 0) posix::throwErrno(errno, "fcntl");
  asio::posix::stream_descriptor ready(executor, listener_.get());
  // Declared after `ready`, so it is destroyed first, also when an exception ends the loop.
  // Otherwise `ready` and `listener_` would both close the same descriptor.
  struct Release {
    asio::posix::stream_descriptor& descriptor;
    ~Release() { descriptor.release(); }  // `listener_` owns the descriptor
  } release{ready};
  std::chrono::milliseconds backoff{0};
  for (;;) {
    posix::UniqueFd client = co_await acceptNext(ready, backoff);
    try {
      verifyPeer(client.get(), peer_);
    } catch (const IpcError&) {
      continue;
    }
    std::optional<Admission> admission = co_await admit();
    if (!admission) continue;
    // Held until the entry is in the map, so the release of a connection that closes at once
    // cannot look for its id too early. No co_await may come under this lock, since the coroutine
    // could resume on another thread.
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    auto onClose = [this, id, executor, onClose = std::move(admission->onClose)] {
      if (onClose) onClose();
      // Not here: this runs on the connection's own strand.
      asio::post(executor, [this, id] { this->release(id); });
    };
    open_.emplace(id, Connection::openService(std::move(client), tableHash_, std::move(admission->handler),
                                              std::move(onClose), options_));
  }
}

void ServiceListener::run(const Admit& admit) {
  asio::io_context context;
  exec::runUntilComplete(context, serve([&admit] { return admitNow(&admit); }));
}

void ServiceListener::release(std::uint64_t id) {
  // Declared outside the locked block so that the connection is destroyed after the lock is gone;
  // its destructor may wait, and would hold up openConnections() and new admissions.
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    connection = std::move(it->second);
    open_.erase(it);
  }
  // Waits for the connection's reader, which has finished by now.
  connection.reset();
}

std::size_t ServiceListener::openConnections() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace tolvane::xpc
