#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "test-support/coordinator/server_exchange.h"
#include "test-support/coordinator/test_certificates.h"

namespace tolvane::testing {

using Handler = std::function<boost::asio::awaitable<void>(ServerExchange&)>;

// A fixed answer for a route.
struct ScriptedResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
};
Handler scripted(ScriptedResponse response);

struct TestCoordinatorOptions {
  // The certificate the server presents; by default one issued by the
  // coordinator's own CA for `certificate`.
  std::optional<CertifiedKey> identity;
  ServerCertificateOptions certificate;
  // Serve TLS 1.1 and nothing newer (to prove clients refuse it).
  bool tls11Only = false;
  // When non-zero, the kernel receive buffer of accepted connections, so a
  // slowly reading handler throttles the client instead of the buffers.
  int receiveBufferBytes = 0;
  // Called on the server thread for every request head received.
  std::function<void(const LoggedRequest&)> onRequest;
};

// A local stand-in for the coordinator's HTTPS control plane: listens on
// 127.0.0.1 with an ephemeral port and a CA generated at start, dispatches
// each request by (method, path) to a handler and logs every request.
// Runs its own thread; routes may be added at any time.
class TestCoordinator {
 public:
  explicit TestCoordinator(TestCoordinatorOptions options = {});
  ~TestCoordinator();
  TestCoordinator(const TestCoordinator&) = delete;
  TestCoordinator& operator=(const TestCoordinator&) = delete;

  std::uint16_t port() const;
  std::string baseUrl() const;  // "https://127.0.0.1:<port>"
  const TestCertificateAuthority& certificateAuthority() const;
  const std::string& caCertificatePem() const;
  const std::string& serverCertificatePem() const;
  boost::asio::any_io_executor executor() const;

  // Exact path match (the query is ignored); "*" as method matches any.
  void route(std::string method, std::string path, Handler handler);
  // Matches every path starting with prefix; exact routes win, then the longest prefix.
  void routePrefix(std::string method, std::string prefix, Handler handler);
  void respondWith(std::string method, std::string path, ScriptedResponse response);

  std::vector<LoggedRequest> requests() const;
  void clearRequests();

  class State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tolvane::testing
