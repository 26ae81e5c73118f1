#include "platform/http/websocket_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace tolvane::http {
namespace {

constexpr auto kWebSocketAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
// A large message's storage is let go once it has been handed out.
constexpr std::size_t kKeptBufferBytes = 64u << 10;

beast::http::request<beast::http::empty_body> toBeastRequest(const WebSocketStream::OpeningRequest& request) {
  beast::http::request<beast::http::empty_body> out;
  out.method_string(request.method);
  out.target(request.target);
  out.version(request.version);
  for (const auto& [name, value] : request.fields) out.insert(name, value);
  return out;
}

}  // namespace

bool WebSocketStream::OpeningRequest::isUpgrade() const { return websocket::is_upgrade(toBeastRequest(*this)); }

struct WebSocketStream::Impl {
  explicit Impl(TlsStream stream) : ws(std::move(stream)) {}
  // Only this unit sees the stream's type, so only it instantiates Beast's
  // WebSocket operations (an explicit instantiation of the whole class would
  // add its unused members too).
  websocket::stream<TlsStream> ws;
  beast::flat_buffer buffer;
};

WebSocketStream::WebSocketStream(TlsStream stream, std::size_t maxMessageBytes)
    : impl_(std::make_unique<Impl>(std::move(stream))) {
  beast::get_lowest_layer(impl_->ws).expires_never();
  impl_->ws.read_message_max(maxMessageBytes);
  impl_->ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
}

WebSocketStream::~WebSocketStream() = default;

boost::asio::awaitable<WebSocketStream::HandshakeResult> WebSocketStream::handshake(std::string host,
                                                                                   std::string target,
                                                                                   Fields fields) {
  impl_->ws.set_option(websocket::stream_base::decorator([fields = std::move(fields)](websocket::request_type& head) {
    for (const auto& [name, value] : fields) head.set(name, value);
  }));
  websocket::response_type response;
  auto [ec] = co_await impl_->ws.async_handshake(response, host, target, kWebSocketAwait);
  co_return HandshakeResult{ec, response.result_int()};
}

boost::asio::awaitable<boost::system::error_code> WebSocketStream::accept(const OpeningRequest& request) {
  const auto head = toBeastRequest(request);
  auto [ec] = co_await impl_->ws.async_accept(head, kWebSocketAwait);
  co_return ec;
}

boost::asio::awaitable<boost::system::error_code> WebSocketStream::write(std::string_view bytes, bool binary) {
  impl_->ws.binary(binary);
  auto [ec, written] = co_await impl_->ws.async_write(boost::asio::buffer(bytes.data(), bytes.size()), kWebSocketAwait);
  co_return ec;
}

boost::asio::awaitable<WebSocketStream::Message> WebSocketStream::read() {
  impl_->buffer.clear();
  auto [ec, size] = co_await impl_->ws.async_read(impl_->buffer, kWebSocketAwait);
  Message message;
  message.error = ec;
  if (!ec) {
    message.text = impl_->ws.got_text();
    message.bytes = beast::buffers_to_string(impl_->buffer.data());
  }
  impl_->buffer.clear();
  if (impl_->buffer.capacity() > kKeptBufferBytes) impl_->buffer.shrink_to_fit();
  co_return message;
}

boost::asio::awaitable<boost::system::error_code> WebSocketStream::close(std::uint16_t code, std::string reason) {
  const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  auto [ec] = co_await impl_->ws.async_close(why, kWebSocketAwait);
  co_return ec;
}

WebSocketStream::CloseReason WebSocketStream::closeReason() const {
  const auto& reason = impl_->ws.reason();
  return CloseReason{reason.code, std::string(reason.reason.data(), reason.reason.size())};
}

void WebSocketStream::onCloseFrame(std::function<void(std::uint16_t)> callback) {
  impl_->ws.control_callback([impl = impl_.get(), callback = std::move(callback)](websocket::frame_type kind,
                                                                                   beast::string_view) {
    if (kind == websocket::frame_type::close) callback(impl->ws.reason().code);
  });
}

void WebSocketStream::closeTransport() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

}  // namespace tolvane::http
