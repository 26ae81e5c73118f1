// Answers that arrive while the request is still being written, request
// heads that could split into extra lines, and the peer checks of the TLS
// connection when the name or address to check cannot be set.
#include "platform/http/session.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/tls_connection.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_coordinator.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using testing::ServerExchange;
using testing::TestCoordinator;

SessionConfig trusting(const TestCoordinator& server) {
  SessionConfig config;
  config.tls.systemTrustAnchors = false;
  config.tls.extraTrustAnchorsPem = {server.caCertificatePem()};
  config.idleTimeout = 10s;
  return config;
}

Request put(const std::string& url, std::size_t bodyBytes) {
  Request request;
  request.method = "PUT";
  request.url = boost::urls::url(url);
  request.body = std::string(bodyBytes, 'u');
  return request;
}

// A server that refuses an upload from its head alone answers and closes
// without reading the body; the client's next writes then fail. The answer
// is what the caller needs to see, not a lost connection.
TEST(SessionTest, RefusalBeforeTheBodyIsReadIsReportedAsItsStatus) {
  TestCoordinator server;
  server.route("PUT", "/upload", [](ServerExchange& exchange) -> boost::asio::awaitable<void> {
    co_await exchange.respond(413, {}, std::string("upload too large"));
    // Like a real server, give the answer time to leave before the close
    // (with unread body bytes the close resets the connection and drops
    // whatever was still queued to send).
    co_await exchange.sleep(200ms);
  });
  Session session(trusting(server));
  for (std::size_t size : {std::size_t{32} << 20, std::size_t{128} << 20}) {
    SCOPED_TRACE(size);
    const Response response = testing::runSync(session.send(put(server.baseUrl() + "/upload", size)));
    EXPECT_EQ(response.status, 413u);
    EXPECT_EQ(response.body, "upload too large");
  }
}

TEST(SessionTest, WriteFailureWithoutAnAnswerIsAConnectionLoss) {
  TestCoordinator server;
  server.route("PUT", "/upload", [](ServerExchange&) -> boost::asio::awaitable<void> {
    throw std::runtime_error(std::string("hang up without answering"));
  });
  Session session(trusting(server));
  try {
    testing::runSync(session.send(put(server.baseUrl() + "/upload", std::size_t{64} << 20)));
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), Error::Code::networkConnectionLost) << error.what();
  }
}

// A header that carries CR or LF would add lines of the caller's choosing to
// the request head; it is refused before anything is sent.
TEST(SessionTest, HeaderFieldsWithLineBreaksAreRefused) {
  TestCoordinator server;
  server.respondWith("GET", "/", {.status = 200});
  Session session(trusting(server));
  const std::pair<std::string, std::string> bad[] = {
      {"X-Token", "abc\r\nX-Injected: 1"}, {"X-Token", "abc\ndef"}, {"X-Token", "abc\rdef"},
      {"X-Token", std::string("abc\0def", 7)}, {"X-Bad\r\nName", "v"}, {"", "v"}, {"Bad Name", "v"},
  };
  for (const auto& [name, value] : bad) {
    Request request;
    request.url = boost::urls::url(server.baseUrl() + "/");
    request.headers = {{name, value}};
    EXPECT_THROW(testing::runSync(session.send(request)), std::invalid_argument) << name << ": " << value;
  }
  EXPECT_TRUE(server.requests().empty()) << "nothing reached the server";
  Request fine;
  fine.url = boost::urls::url(server.baseUrl() + "/");
  fine.headers = {{"X-Token", "abc def\tghi"}};
  EXPECT_EQ(testing::runSync(session.send(fine)).status, 200u);
}

// An address that the resolver accepts but the certificate check cannot hold
// (an IPv6 literal with a zone) must not leave the peer unchecked.
TEST(TlsConnectionTest, UnusableAddressToVerifyFailsTheConnection) {
  TestCoordinator server;
  TlsClientContext context(trusting(server).tls);
  for (const char* host : {"::1%lo", "fe80::1%1"}) {
    ConnectTarget target{host, server.port(), {boost::asio::ip::make_address("127.0.0.1")}};
    try {
      testing::runSync(connectTls(context, target, {}, 10s));
      ADD_FAILURE() << host << ": connected without a peer check";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), Error::Code::secureConnectionFailed) << host;
    }
  }
  ConnectTarget good{"127.0.0.1", server.port(), {boost::asio::ip::make_address("127.0.0.1")}};
  EXPECT_NO_THROW(testing::runSync(connectTls(context, good, {}, 10s)));
}

}  // namespace
}  // namespace tolvane::http
