#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include "platform/http/http_error.h"
#include "platform/http/tls_settings.h"

namespace tolvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive comparison, as header names and schemes compare.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Case-insensitive look-up of the first header with this name.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

// The port the URL names, else the HTTPS default 443.
std::uint16_t effectivePort(const boost::urls::url& url);

// A request body read from a file descriptor with pread (the descriptor is
// not owned and its offset is not moved, so a redirect can send it again).
struct FileBody {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response;

struct Request {
  std::string method = "GET";
  boost::urls::url url;  // https only
  Headers headers;
  std::variant<std::monostate, std::string, FileBody> body;
  // Connect to exactly these addresses (already vetted by the caller); empty
  // means the host name is resolved.
  std::vector<boost::asio::ip::address> addresses;
  // When non-zero, connect to this port instead of the URL's (the host name
  // still names the server for TLS and the Host header).
  std::uint16_t connectPort = 0;
  // When set (>= 0), the final response's body is written to this descriptor
  // instead of being kept in Response::body.
  int responseBodyFd = -1;
  // Called with the final response's status, headers and remote endpoint
  // before its body is read; throwing ends the exchange with that exception.
  std::function<void(const Response&)> onResponseHead;
  // When set, the final response's body is handed over here chunk by chunk
  // (neither kept nor written to responseBodyFd); throwing ends the exchange.
  std::function<void(const char* data, std::size_t size)> onBodyChunk;
};

struct Response {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;             // empty when the body went to responseBodyFd
  std::uint64_t bodyBytes = 0;  // bytes of body received
  boost::urls::url url;         // the URL that answered (after followed redirects)
  boost::asio::ip::tcp::endpoint remoteEndpoint;  // the address actually connected

  std::optional<std::string> header(std::string_view name) const {
    return findHeader(headers, name);
  }
};

// Asked before a redirect is followed. url is nullopt when the response named
// no usable location. Returning false keeps the 3xx as the final response.
using RedirectPolicy = std::function<bool(const std::optional<boost::urls::url>& url)>;

struct SessionConfig {
  TlsSettings tls;
  ServerTrustEvaluator serverTrust;  // after chain and host-name verification
  RedirectPolicy redirectPolicy;     // empty: follow every https redirect
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  int maxRedirects = 16;
  std::size_t maxInMemoryBody = 64u << 20;
  std::size_t chunkSize = 256u << 10;  // bytes per body read/write step
};

// An HTTPS client session. Each request runs on the calling coroutine's
// executor and stops at once when that coroutine's cancellation slot fires
// (bind one with asio::bind_cancellation_slot at co_spawn). Idle timeouts
// bound each network step, never the whole exchange. Thread-safe.
class Session {
 public:
  explicit Session(SessionConfig config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const SessionConfig& config() const { return config_; }

  // Throws http::Error on transport failures; any HTTP status is a response.
  boost::asio::awaitable<Response> send(Request request);

 private:
  boost::asio::awaitable<Response> exchangeFollowingRedirects(Request request);
  class Impl;
  SessionConfig config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::http
