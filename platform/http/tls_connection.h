#pragma once

// Heavy (Beast + OpenSSL): include only where a TLS stream is used directly,
// e.g. by the HTTPS session and the WebSocket client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "platform/http/tls_settings.h"

namespace tolvane::http {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// One client TLS context per session: TLS >= 1.2, peer verification against
// the configured anchors.
class TlsClientContext {
 public:
  explicit TlsClientContext(const TlsSettings& settings);
  boost::asio::ssl::context& native();

 private:
  void addTestingAnchors();
  boost::asio::ssl::context context_;
  std::uint64_t testingAnchorsSeen_ = 0;
};

struct ConnectTarget {
  std::string host;  // DNS name or IP literal, as in the URL (no brackets)
  std::uint16_t port = 443;
  // Connect to exactly these (already vetted) addresses; empty = resolve host.
  std::vector<boost::asio::ip::address> addresses;
};

// Connects, verifies the chain and the host name, then asks the evaluator.
// Throws http::Error. The idle timeout bounds each step.
boost::asio::awaitable<std::unique_ptr<TlsStream>> connectTls(
    TlsClientContext& context, ConnectTarget target,
    const ServerTrustEvaluator& evaluator, std::chrono::milliseconds idleTimeout);

// Maps a Beast/Asio/OpenSSL failure of an established exchange to http::Error.
[[noreturn]] void throwTransportError(const boost::system::error_code& ec, std::string_view what);

}  // namespace tolvane::http
