#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tolvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the test server saw it.
struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;  // filled when the handler read the body into memory
  std::uint64_t bodyBytes = 0;

  std::optional<std::string> header(std::string_view name) const;
};

// Pacing of a streamed body: step size and a pause after each step.
struct Pace {
  std::size_t stepBytes = 64u << 10;
  std::chrono::milliseconds pause{0};
};

// The server side of one request, handed to a route's handler. The request
// head has been read; the handler reads the body (or not) and answers once.
class ServerExchange {
 public:
  class Impl;
  explicit ServerExchange(std::unique_ptr<Impl> impl);
  ~ServerExchange();

  const std::string& method() const;
  const std::string& target() const;
  std::string path() const;  // target without the query
  std::optional<std::string> header(std::string_view name) const;
  boost::asio::ip::tcp::endpoint peer() const;

  // The whole body in memory; also recorded in the request log.
  boost::asio::awaitable<std::string> readBody();
  // Streams the body through onData piece by piece; returns the byte count.
  boost::asio::awaitable<std::uint64_t> consumeBody(std::function<void(std::string_view)> onData,
                                                    Pace pace = {});

  boost::asio::awaitable<void> respond(unsigned status, HeaderList headers = {},
                                       std::string body = {});
  // Sends the body in chunked transfer coding: no Content-Length is declared.
  boost::asio::awaitable<void> respondChunked(unsigned status, HeaderList headers, std::string body);
  // Sends `length` body bytes that fill(buffer, size, offset) produces.
  boost::asio::awaitable<void> respondStreaming(
      unsigned status, HeaderList headers, std::uint64_t length,
      std::function<void(char*, std::size_t, std::uint64_t)> fill, Pace pace = {});
  // Announces the whole body's length, sends only its first `sentBytes`
  // bytes, then closes the connection.
  boost::asio::awaitable<void> respondTruncated(unsigned status, HeaderList headers, std::string body,
                                                std::size_t sentBytes);
  // Sends the head (with the given Content-Length) and then nothing more.
  boost::asio::awaitable<void> respondHeadThenStall(unsigned status, std::uint64_t length);

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration);
  // Never answers; returns only when the server stops.
  boost::asio::awaitable<void> stall();

  bool responded() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::testing
