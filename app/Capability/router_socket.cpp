#include "app/Capability/router_socket.h"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "platform/exec/event.h"
#include "platform/exec/sleep.h"
#include "platform/http/http_error.h"
#include "platform/http/session.h"
#include "platform/http/tls_connection.h"

namespace tolvane {
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kSocketAwait = asio::as_tuple(asio::use_awaitable);
using WsStream = websocket::stream<http::TlsStream>;

std::string socketErrorText(const boost::system::error_code& ec, bool timedOut) {
  using Code = http::Error::Code;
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
  std::unique_ptr<WsStream> ws;
  beast::flat_buffer buffer;
  bool writing = false;
  std::deque<exec::Event> writeWaiters;
  bool closing = false;
  bool timedOut = false;

  void dropTransport() {
    if (!ws) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }

  // Hands the write turn to the next queued sender, or frees it.
  void releaseWrite() {
    if (writeWaiters.empty()) {
      writing = false;
      return;
    }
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
  if (co_await exec::sleep(*clock, duration, token) != exec::SleepResult::elapsed) co_return;
  if (auto self = weak.lock()) onExpiry(*self);
}

asio::awaitable<void> routerSocketCloseGracefully(std::shared_ptr<RouterSocket> self, WsStream& ws,
                                                  std::function<exec::CancelToken()> arm, std::uint16_t code,
                                                  std::function<void()> drop) {
  exec::CancelToken guard = arm();
  co_await ws.async_close(websocket::close_reason(code), kSocketAwait);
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
  impl_->ws = std::make_unique<WsStream>(std::move(*tls));
  WsStream& ws = *impl_->ws;
  beast::get_lowest_layer(ws).expires_never();  // deadlines come from the clock from here on
  ws.read_message_max(impl_->limits.maxInboundFrameBytes);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [authorization = request.authorization, deviceId = request.deviceId](websocket::request_type& head) {
        head.set(beast::http::field::authorization, authorization);
        head.set("X-Device-Id", deviceId);
      }));
  websocket::response_type response;
  exec::CancelToken guard = armDeadline(openTimeout);
  auto [ec] = co_await ws.async_handshake(response, std::string(url.encoded_host_and_port()), path, kSocketAwait);
  guard.cancel();
  if (ec) {
    const unsigned status = response.result_int();
    if (status != 0 && status != 101) httpStatus_ = static_cast<int>(status);
    end(socketErrorText(ec, impl_->timedOut));
    impl_->dropTransport();
    co_return;
  }
  if (status_ != Status::opening) co_return;
  status_ = Status::running;
}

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
  if (status_ != Status::running) {
    impl_->releaseWrite();
    co_return failure_.value_or(std::string(http::Error::describe(http::Error::Code::networkConnectionLost)));
  }
  impl_->ws->text(true);
  exec::CancelToken guard = armDeadline(impl_->limits.sendTimeout);
  auto [ec, written] = co_await impl_->ws->async_write(asio::buffer(text), kSocketAwait);
  guard.cancel();
  impl_->releaseWrite();
  if (ec) {
    end(socketErrorText(ec, impl_->timedOut));
    impl_->dropTransport();
    co_return failure_;
  }
  co_return std::nullopt;
}

void RouterSocket::end(std::string description) {
  status_ = Status::ended;
  if (!failure_) failure_ = std::move(description);
}

RouterSocket::Failure RouterSocket::lost() const {
  return Failure{failure_.value_or(std::string(http::Error::describe(http::Error::Code::networkConnectionLost)))};
}

asio::awaitable<std::variant<RouterSocket::Message, RouterSocket::Failure>> RouterSocket::receive() {
  auto self = shared_from_this();
  if (status_ != Status::running) co_return lost();
  impl_->buffer.clear();
  auto [ec, bytes] = co_await impl_->ws->async_read(impl_->buffer, kSocketAwait);
  if (ec) {
    if (ec == websocket::error::closed) {
      const auto& reason = impl_->ws->reason();
      closeCode_ = reason.code;
      if (!reason.reason.empty()) closeReason_ = std::vector<std::uint8_t>(reason.reason.begin(), reason.reason.end());
    }
    end(socketErrorText(ec, impl_->timedOut));
    impl_->dropTransport();
    co_return lost();
  }
  Message message{impl_->ws->got_text() ? router_frames::MessageKind::text : router_frames::MessageKind::binary,
                  beast::buffers_to_string(impl_->buffer.data())};
  impl_->buffer.clear();
  if (impl_->buffer.capacity() > (64u << 10)) impl_->buffer.shrink_to_fit();  // after a large message
  co_return message;
}

void RouterSocket::close(std::uint16_t code) {
  const bool wasRunning = status_ == Status::running;
  end(std::string(http::Error::describe(http::Error::Code::cancelled)));
  if (!impl_->ws || impl_->closing) return;
  impl_->closing = true;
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
