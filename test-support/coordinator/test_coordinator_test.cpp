#include "test-support/coordinator/test_coordinator.h"

#include <gtest/gtest.h>

#include "platform/http/session.h"
#include "test-support/coordinator/run_sync.h"

namespace tolvane::testing {
namespace {

namespace asio = boost::asio;

http::Response send(const TestCoordinator& server, std::string method, std::string target,
                    std::string body = {}) {
  http::SessionConfig config;
  config.tls.systemTrustAnchors = false;
  config.tls.extraTrustAnchorsPem = {server.caCertificatePem()};
  http::Session session(config);
  http::Request request;
  request.method = std::move(method);
  request.url = boost::urls::url(server.baseUrl() + target);
  if (!body.empty()) request.body = std::move(body);
  return runSync(session.send(std::move(request)));
}

TEST(TestCoordinatorTest, DispatchesByMethodAndPath) {
  TestCoordinator server;
  server.respondWith("GET", "/v1/items", {.status = 200, .body = "exact"});
  server.respondWith("*", "/v1/any", {.status = 200, .body = "any method"});
  server.routePrefix("GET", "/v1/", scripted({.status = 200, .body = "short prefix"}));
  server.routePrefix("GET", "/v1/items/", scripted({.status = 200, .body = "long prefix"}));
  server.route("GET", "/silent", [](ServerExchange&) -> asio::awaitable<void> { co_return; });

  const struct {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", "/v1/items?page=2", 200, "exact"},
      {"DELETE", "/v1/any", 200, "any method"},
      {"GET", "/v1/items/42", 200, "long prefix"},
      {"GET", "/v1/other", 200, "short prefix"},
      {"POST", "/v1/items", 404, "no route"},
      {"GET", "/nothing", 404, "no route"},
      {"GET", "/silent", 500, "handler did not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto response = send(server, c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(TestCoordinatorTest, LogsEveryRequestWithHeadersAndBody) {
  std::vector<std::string> seen;
  TestCoordinatorOptions options;
  options.onRequest = [&](const LoggedRequest& r) { seen.push_back(r.method + " " + r.target); };
  TestCoordinator server(options);
  server.route("POST", "/v1/upload", [](ServerExchange& ex) -> asio::awaitable<void> {
    co_await ex.readBody();
    co_await ex.respond(204);
  });

  send(server, "POST", "/v1/upload?x=1", "hello");
  send(server, "GET", "/unrouted");
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/v1/upload?x=1");
  EXPECT_EQ(log[0].body, "hello");
  EXPECT_EQ(log[0].bodyBytes, 5u);
  EXPECT_EQ(log[0].header("content-length"), "5");
  EXPECT_EQ(log[1].target, "/unrouted");
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /v1/upload?x=1", "GET /unrouted"}));

  server.clearRequests();
  EXPECT_TRUE(server.requests().empty());
}

TEST(TestCoordinatorTest, ServesOnLoopbackWithAFreshAuthority) {
  TestCoordinator first;
  TestCoordinator second;
  EXPECT_NE(first.port(), second.port());
  EXPECT_EQ(first.baseUrl(), "https://127.0.0.1:" + std::to_string(first.port()));
  EXPECT_NE(first.caCertificatePem(), second.caCertificatePem());
  EXPECT_NE(first.serverCertificatePem().find("BEGIN CERTIFICATE"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::testing
