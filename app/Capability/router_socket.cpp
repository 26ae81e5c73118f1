/*
 * Runs one TLS WebSocket connection as coroutines on a single strand. open() connects and
 * upgrades, moving the status from created through opening to running; send() and receive() then
 * work until an error or close() ends the socket. Because close() can run while a coroutine is
 * suspended, open() and queued senders look at the status again when they resume. A deadline does
 * not interrupt an operation directly: a watchdog drops the transport, the pending operation
 * fails, and a flag makes that failure read as a timeout. The first failure recorded is the one
 * callers get.
 */
#include "app/Capability/router_socket.h"

#include <deque>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>

#include "platform/exec/event.h"
#include "platform/exec/sleep.h"
#include "platform/http/http_error.h"
#include "platform/http/session.h"
#include "platform/http/tls_connection.h"
#include "platform/http/websocket_stream.h"

namespace tolvane {
namespace websocket = boost::beast::websocket;

namespace {

std::string socketErrorText(const boost::system::error_code& ec, bool timedOut) {
  using Code = http::Error::Code;
  // The flag is tested first because a transport dropped by the watchdog makes the operation fail
  // with an error code that says nothing of a timeout.
  if (timedOut) return std::string(http::Error::describe(Code::timedOut));
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    return std::string(http::Error::describe(Code::dataLengthExceedsMaximum));
  if (ec == websocket::error::upgrade_declined) return std::string(http::Error::describe(Code::badServerResponse));
  if (ec.category() == asio::error::get_ssl_category()) return std::string(http::Error::describe(Code::secureConnectionFailed));
  return std::string(http::Error::describe(Code::networkConnectionLost));
}

}  // namespace

struct RouterSocket::Impl {
  Impl(exec::Strand s, std::shared_ptr<exec::Clock> c, const http::Session& session, RouterLinkLimits l)
      : strand(std::move(s)), clock(std::move(c)), tls(session.config().tls), trust(session.config().serverTrust), limits(l) {}

  exec::Strand strand;
  std::shared_ptr<exec::Clock> clock;
  http::TlsClientContext tls;
  http::ServerTrustEvaluator trust;
  RouterLinkLimits limits;
  std::unique_ptr<http::WebSocketStream> ws;
  // True while a sender holds the write turn, and also while the turn is passing to a waiter.
  bool writing = false;
  std::deque<exec::Event> writeWaiters;
  // Set once closing the stream has begun, so that a repeated close() does not start a second one.
  bool closing = false;
  // Set by an expired watchdog and not cleared again, so later errors on this socket read as
  // timeouts too.
  bool timedOut = false;

  void dropTransport() {
    if (ws) ws->closeTransport();
  }

  // Hands the write turn to the next queued sender, or frees it.
  void releaseWrite() {
    if (writeWaiters.empty()) {
      writing = false;
      return;
    }
    // `writing` stays true here: a sender that arrives before the woken one resumes must queue, or
    // two writes would overlap on the stream.
    exec::Event next = writeWaiters.front();
    writeWaiters.pop_front();
    next.set();
  }
};

namespace {

// Drops the connection when `duration` passes on the clock before `token` is cancelled.
asio::awaitable<void> routerSocketWatchdog(std::weak_ptr<RouterSocket> weak, std::shared_ptr<exec::Clock> clock,
                                           exec::Duration duration, exec::CancelToken token,
                                           std::function<void(RouterSocket&)> onExpiry) {
  // A cancelled sleep means the guarded operation finished in time. The weak pointer keeps a
  // pending deadline from holding the socket alive.
  if (co_await exec::sleep(*clock, duration, token) != exec::SleepResult::elapsed) co_return;
  if (auto self = weak.lock()) onExpiry(*self);
}

// `self` keeps the socket alive, and with it `ws` and the Impl that `drop` points to, until the
// closing is over. The transport is dropped whatever the result of the close, and the deadline
// bounds the wait for it.
asio::awaitable<void> routerSocketCloseGracefully(std::shared_ptr<RouterSocket> self, http::WebSocketStream& ws,
                                                  std::function<exec::CancelToken()> arm, std::uint16_t code,
                                                  std::function<void()> drop) {
  exec::CancelToken guard = arm();
  co_await ws.close(code);
  guard.cancel();
  drop();
}

}  // namespace

RouterSocket::RouterSocket(exec::Strand strand, std::shared_ptr<exec::Clock> clock, const http::Session& session,
                           RouterLinkLimits limits)
    : impl_(std::make_unique<Impl>(std::move(strand), std::move(clock), session, limits)) {}

RouterSocket::~RouterSocket() = default;

asio::awaitable<void> RouterSocket::open(OpenRequest request) {
  auto self = shared_from_this();
  // A socket opens once. A close() before open() has already moved the status on, so nothing
  // connects.
  if (status_ != Status::created) co_return;
  status_ = Status::opening;
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed || !parsed->has_authority()) {
    end(std::string(http::Error::describe(http::Error::Code::unsupportedURL)));
    co_return;
  }
  const boost::urls::url_view url = *parsed;
  http::ConnectTarget target{std::string(url.host_address()), http::effectivePort(boost::urls::url(url)), {}};
  std::string path = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) path += "?" + std::string(url.encoded_query());
  const auto openTimeout = impl_->limits.openTimeout;
  const auto stepTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(openTimeout);

  std::unique_ptr<http::TlsStream> tls;
  try {
    tls = co_await http::connectTls(impl_->tls, target, impl_->trust, stepTimeout);
  } catch (const std::exception& error) {
    end(error.what());
    co_return;
  }
  if (status_ != Status::opening) co_return;  // closed meanwhile; the stream goes with `tls`
  // Deadlines come from the clock from here on.
  impl_->ws = std::make_unique<http::WebSocketStream>(std::move(*tls), impl_->limits.maxInboundFrameBytes);
  http::WebSocketStream::Fields fields{{"Authorization", request.authorization}, {"X-Device-Id", request.deviceId}};
  // The TLS connect had its own limit; the upgrade starts with a fresh, full openTimeout.
  exec::CancelToken guard = armDeadline(openTimeout);
  auto opened = co_await impl_->ws->handshake(std::string(url.encoded_host_and_port()), path, std::move(fields));
  guard.cancel();
  if (opened.error) {
    // A refusal such as 401 is kept, while 0 and 101 leave httpStatus() empty.
    if (opened.status != 0 && opened.status != 101) httpStatus_ = static_cast<int>(opened.status);
    end(socketErrorText(opened.error, impl_->timedOut));
    impl_->dropTransport();
    co_return;
  }
  // close() may have ended the socket during the upgrade, and setting it to running would undo
  // that.
  if (status_ != Status::opening) co_return;
  status_ = Status::running;
}

// Starts a detached watchdog and returns at once. The caller must cancel the token when its
// operation completes, or the connection is dropped later although the operation succeeded.
exec::CancelToken RouterSocket::armDeadline(exec::Duration duration) {
  exec::CancelToken token;
  asio::co_spawn(impl_->strand,
                 routerSocketWatchdog(weak_from_this(), impl_->clock, duration, token,
                                      [](RouterSocket& socket) {
                                        socket.impl_->timedOut = true;
                                        socket.impl_->dropTransport();
                                      }),
                 asio::detached);
  return token;
}

// The first sender takes the write turn, and later ones queue an event and are woken in order of
// arrival. The send deadline is armed only when the turn has come, so time spent in the queue does
// not count against it.
asio::awaitable<std::optional<std::string>> RouterSocket::send(std::string text) {
  auto self = shared_from_this();
  if (status_ != Status::running) co_return failure_.value_or(std::string(http::Error::describe(http::Error::Code::networkConnectionLost)));
  if (impl_->writing) {
    exec::Event turn;
    impl_->writeWaiters.push_back(turn);
    co_await turn.wait();  // the turn is ours once set
  } else {
    impl_->writing = true;
  }
  // The socket may have ended while this sender waited. The turn is passed on before leaving, or
  // the senders queued behind would wait for ever.
  if (status_ != Status::running) {
    impl_->releaseWrite();
    co_return failure_.value_or(std::string(http::Error::describe(http::Error::Code::networkConnectionLost)));
  }
  exec::CancelToken guard = armDeadline(impl_->limits.sendTimeout);
  const auto ec = co_await impl_->ws->write(text, false);
  guard.cancel();
  impl_->releaseWrite();
  if (ec) {
    end(socketErrorText(ec, impl_->timedOut));
    impl_->dropTransport();
    co_return failure_;
  }
  co_return std::nullopt;
}

// Keeps the first failure: once close() has stored the cancelled text, the error of a read broken
// by that close does not replace it.
void RouterSocket::end(std::string description) {
  status_ = Status::ended;
  if (!failure_) failure_ = std::move(description);
}

RouterSocket::Failure RouterSocket::lost() const {
  return Failure{failure_.value_or(std::string(http::Error::describe(http::Error::Code::networkConnectionLost)))};
}

// A failed read ends the socket, so later calls return the stored failure without touching the
// stream.
asio::awaitable<std::variant<RouterSocket::Message, RouterSocket::Failure>> RouterSocket::receive() {
  auto self = shared_from_this();
  if (status_ != Status::running) co_return lost();
  auto received = co_await impl_->ws->read();
  if (received.error) {
    // Other read errors leave closeCode() as it was, 0 by default. A close with an empty reason
    // leaves closeReason() without a value.
    if (received.error == websocket::error::closed) {
      auto reason = impl_->ws->closeReason();
      closeCode_ = reason.code;
      if (!reason.reason.empty()) closeReason_ = std::vector<std::uint8_t>(reason.reason.begin(), reason.reason.end());
    }
    end(socketErrorText(received.error, impl_->timedOut));
    impl_->dropTransport();
    co_return lost();
  }
  co_return Message{received.text ? router_frames::MessageKind::text : router_frames::MessageKind::binary,
                    std::move(received.bytes)};
}

// The status becomes ended at once, so new sends and receives fail while the closing is still
// going on.
void RouterSocket::close(std::uint16_t code) {
  const bool wasRunning = status_ == Status::running;
  end(std::string(http::Error::describe(http::Error::Code::cancelled)));
  // With no stream yet there is nothing to drop here: open() sees the changed status after its TLS
  // connect and discards that connection.
  if (!impl_->ws || impl_->closing) return;
  impl_->closing = true;
  // Without a running WebSocket there is no close handshake to make. Dropping the transport breaks
  // off an upgrade still in progress.
  if (!wasRunning) {
    impl_->dropTransport();
    return;
  }
  Impl* impl = impl_.get();
  asio::co_spawn(impl_->strand,
                 routerSocketCloseGracefully(
                     shared_from_this(), *impl_->ws, [this] { return armDeadline(impl_->limits.closeTimeout); }, code,
                     [impl] { impl->dropTransport(); }),
                 asio::detached);
}

}  // namespace tolvane
