#pragma once

// One WebSocket over an established TLS connection, at either end. Beast's
// WebSocket templates are compiled once, in websocket_stream.cpp: each unit
// that used the stream directly spent about a minute instantiating them.
// The stream keeps no timers: its owner bounds every wait and calls
// closeTransport() when a deadline passes, which ends pending operations.
// Not thread-safe: one operation of a kind at a time, on one executor.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/tls_connection.h"

namespace tolvane::http {

class WebSocketStream {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // The opening request as a server read it from the connection.
  struct OpeningRequest {
    std::string method;
    std::string target;
    unsigned version = 11;  // 11 for HTTP/1.1
    Fields fields;

    // Whether it asks for a WebSocket upgrade (GET, HTTP/1.1, the upgrade fields).
    bool isUpgrade() const;
  };

  struct HandshakeResult {
    boost::system::error_code error;
    unsigned status = 0;  // the HTTP status of the server's answer; 0 when none was read
  };

  struct Message {
    boost::system::error_code error;
    bool text = false;
    std::string bytes;
  };

  struct CloseReason {
    std::uint16_t code = 0;  // 0 while no close frame arrived
    std::string reason;
  };

  // A read of a message longer than `maxMessageBytes` fails before the
  // message is buffered.
  WebSocketStream(TlsStream stream, std::size_t maxMessageBytes);
  ~WebSocketStream();
  WebSocketStream(const WebSocketStream&) = delete;
  WebSocketStream& operator=(const WebSocketStream&) = delete;

  // Client: sends the opening request for `target` on `host` with `fields`
  // added, and reads the answer.
  boost::asio::awaitable<HandshakeResult> handshake(std::string host, std::string target, Fields fields);

  // Server: answers `request`, read from this connection, with 101.
  boost::asio::awaitable<boost::system::error_code> accept(const OpeningRequest& request);

  // Sends one message; `bytes` must stay alive until the send completes.
  boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes, bool binary);

  // The next whole message.
  boost::asio::awaitable<Message> read();

  // Sends a close frame and waits for the peer's, then for the end of the connection.
  boost::asio::awaitable<boost::system::error_code> close(std::uint16_t code, std::string reason = {});

  // The peer's close frame, once one arrived.
  CloseReason closeReason() const;

  // `callback` gets the code of the peer's close frame as soon as it arrives,
  // before any read completes.
  void onCloseFrame(std::function<void(std::uint16_t)> callback);

  // Closes the TCP connection at once; pending operations end with an error.
  void closeTransport();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::http
