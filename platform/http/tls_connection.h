#pragma once

// Heavy (Beast + OpenSSL): include only where a TLS stream is used directly,
// e.g. by the HTTPS session and the WebSocket client.

#include <chrono>
#include <cstddef>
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

// Sends application data with many TLS records per system call. The stream's
// own write stages one 16 KiB record at a time through a 17 KiB buffer: a
// system call, two copies and an allocation per record. Here the records of
// a whole batch are sealed straight into one buffer that goes out in one
// write. Nothing else may use the stream while a write runs; the stream
// stays usable afterwards.
class TlsBulkWriter {
 public:
  explicit TlsBulkWriter(TlsStream& stream, std::size_t batchBytes = 256u << 10);
  ~TlsBulkWriter();
  TlsBulkWriter(const TlsBulkWriter&) = delete;
  TlsBulkWriter& operator=(const TlsBulkWriter&) = delete;

  // Each send waits at most idleTimeout for progress.
  boost::asio::awaitable<boost::system::error_code> write(const char* data, std::size_t size,
                                                          std::chrono::milliseconds idleTimeout);

  // The records of one batch, as the TLS layer wrote them.
  struct Sealed {
    std::vector<unsigned char> storage;
    std::size_t used = 0;
  };

 private:
  boost::system::error_code sealBatch(const char* data, std::size_t size, std::size_t& consumed);
  TlsStream& stream_;
  std::size_t batchBytes_;
  Sealed sealed_;
  BIO* collector_ = nullptr;
};

// Maps a Beast/Asio/OpenSSL failure of an established exchange to http::Error.
[[noreturn]] void throwTransportError(const boost::system::error_code& ec, std::string_view what);

}  // namespace tolvane::http
