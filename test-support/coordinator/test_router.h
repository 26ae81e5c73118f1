#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/strict_json.h"
#include "test-support/coordinator/server_exchange.h"
#include "test-support/coordinator/test_certificates.h"
#include "test-support/envelope/envelope_signer.h"

namespace tolvane::testing {

// A local stand-in for the coordinator's WebSocket router: WSS on 127.0.0.1
// with an ephemeral port and a CA generated at start. It checks and records
// every opening request, can refuse the upgrade, records every frame of every
// connection, acknowledges by policy, sends plain or signed frames (with
// switches that break one part of the envelope each), closes with a code and
// reason, or drops the TCP connection. Runs its own thread; every method may
// be called from any thread.
class TestRouter {
 public:
  static constexpr char kPath[] = "/v1/providers/ws";

  enum class AckPolicy { everyFrame, everyNth, never };

  // One way to spoil a signed frame; each maps to one verification failure.
  enum class Tamper {
    none,
    unknownKid,      // signed by a key the app does not trust
    skewed,          // signed_at 6 minutes in the past
    badAlgorithm,    // "alg" other than Ed25519
    malformed,       // "sig" is not an object
    badSignature,    // payload changed after signing
  };

  struct Connection {
    std::string target;
    HeaderList headers;
    unsigned upgradeStatus = 101;             // what the router answered
    std::vector<std::string> frames;          // text (and UTF-8 binary) frames received, in order
    std::optional<int> clientCloseCode;       // the close frame the app sent, if any
    bool open = false;

    std::optional<std::string> header(std::string_view name) const;
    // The received frames whose "type" is `type`, parsed.
    std::vector<json::Json> framesOfType(std::string_view type) const;
  };

  TestRouter();
  ~TestRouter();
  TestRouter(const TestRouter&) = delete;
  TestRouter& operator=(const TestRouter&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "wss://127.0.0.1:<port>/v1/providers/ws"
  const std::string& caCertificatePem() const;
  // The key the router signs with; its public key must be trusted by the app.
  const EnvelopeSigner& signer() const;

  // ---- Opening requests
  // 0 accepts; any other status refuses every upgrade with it.
  void refuseUpgrades(unsigned status);
  // When set, an "Authorization" other than "Bearer <token>" gets 401.
  void requireToken(std::optional<std::string> token);
  // Hang up right after TLS, before reading the opening request.
  void dropBeforeUpgrade(bool drop);

  // ---- Acknowledgements of received frames ({"type":"ack"})
  void setAckPolicy(AckPolicy policy, unsigned everyNth = 1);

  // ---- Sending to the newest open connection (false: none is open)
  bool sendText(std::string text);
  bool sendBinary(std::string bytes);
  bool sendSigned(const std::string& type, const json::Json& payload, Tamper tamper = Tamper::none);
  // A signed frame as the router would send it, spoiled by `tamper`.
  json::Json signedFrame(const std::string& type, const json::Json& payload, Tamper tamper = Tamper::none) const;
  bool close(std::uint16_t code, std::string reason);
  bool drop();

  // ---- What happened
  std::vector<Connection> connections() const;
  std::size_t tcpAccepts() const;
  // All frames of one type over all connections, parsed, in arrival order.
  std::vector<json::Json> framesOfType(std::string_view type) const;
  // Waits (real time) until `ready` holds for the recorded connections.
  bool waitUntil(const std::function<bool(const std::vector<Connection>&)>& ready,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  class State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
