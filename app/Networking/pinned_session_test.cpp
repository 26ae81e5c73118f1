/*
 * Runs real sessions against a local TLS server to test chain verification, pinning and redirects.
 * The fixture trusts the server's CA and points the control-plane hosts at its port, so URLs made
 * by api and router reach the same server under two host names. A test then sends through a
 * session and judges the result by the response body, the error code or the requests the server
 * recorded.
 */
#include "app/Networking/pinned_session.h"

#include <gtest/gtest.h>

#include "app/Networking/control_plane_environment.h"
#include "app/Networking/pinned_delegate.h"
#include "platform/http/public_key_pin.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_coordinator.h"

namespace tolvane {
namespace pinned_session_test {

namespace asio = boost::asio;
using testing::ServerExchange;
using testing::TestCoordinator;

// Blocks until the exchange ends; a failed one surfaces as an http::Error thrown from here.
http::Response sendSync(http::Session& session, const std::string& url,
                        testing::HeaderList headers = {}) {
  http::Request request;
  request.url = boost::urls::url(url);
  request.headers = std::move(headers);
  return testing::runSync(session.send(std::move(request)));
}

// Empty means a response arrived, whatever its status, since the response itself is dropped.
// Exceptions other than http::Error pass through and fail the test.
std::optional<http::Error::Code> failureOf(http::Session& session, const std::string& url) {
  try {
    sendSync(session, url);
  } catch (const http::Error& e) {
    return e.code();
  }
  return std::nullopt;
}

// A local coordinator whose CA the sessions trust, standing in for the
// control plane: API host 127.0.0.1 and router host localhost, both on its port.
class PinnedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::addTestingTrustAnchor(server_.caCertificatePem());
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server_.port()});
    // Sends the request's X-Location back as Location, so each request chooses its own redirect
    // target; without that header the 302 names none.
    server_.routePrefix("GET", "/redirect", [](ServerExchange& ex) -> asio::awaitable<void> {
      testing::HeaderList headers;
      if (auto location = ex.header("X-Location")) headers.emplace_back("Location", *location);
      co_await ex.respond(302, std::move(headers), "moved");
    });
    // The body "landed" tells a followed redirect from the "moved" of the 302 itself.
    server_.routePrefix("GET", "/", testing::scripted({.status = 200, .body = "landed"}));
  }
  // The override is set through a static call, not owned by the fixture, so it has to be cleared
  // before another test runs.
  void TearDown() override {
    ControlPlaneEnvironment::setTestingOverride(std::nullopt);
  }
  std::string api(const std::string& path) const { return server_.baseUrl() + path; }
  std::string router(const std::string& path) const {
    return "https://localhost:" + std::to_string(server_.port()) + path;
  }

  TestCoordinator server_;
};

TEST_F(PinnedSessionTest, EmptyPinSetsLeaveTheDecisionToChainVerification) {
  EXPECT_EQ(sendSync(PinnedSession::pinned(), api("/v1/x")).body, "landed");
  EXPECT_EQ(sendSync(PinnedSession::pinned(), router("/v1/x")).body, "landed");
  EXPECT_EQ(sendSync(PinnedSession::artifactBridge(), api("/v1/artifacts/a1")).body, "landed");
  // A host without any pin-table entry behaves the same.
  const PinnedDelegate delegate(PinnedDelegate::RedirectPolicy::controlPlane);
  // The chain offers no pin at all, yet the answer is true because this host has no pins to match.
  EXPECT_TRUE(delegate.evaluate("elsewhere.example", {std::nullopt}));

  // A chain from an authority nobody trusts is refused on every host.
  testing::TestCertificateAuthority stranger("Stranger CA");
  // This server's certificate comes from a CA that is not added to the trust anchors, unlike the
  // fixture's.
  TestCoordinator untrusted({.identity = stranger.issueServerCertificate()});
  const std::string port = std::to_string(untrusted.port());
  ControlPlaneEnvironment::setTestingOverride(
      ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", untrusted.port()});
  for (const std::string& url :
       {"https://127.0.0.1:" + port + "/v1/x", "https://localhost:" + port + "/v1/x"}) {
    // Chain verification fails with this code, while a pin mismatch gives cancelled, so the two
    // stages can be told apart.
    EXPECT_EQ(failureOf(PinnedSession::pinned(), url),
              http::Error::Code::serverCertificateUntrusted)
        << url;
  }
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(PinnedSessionTest, FilledPinSetAcceptsAChainCarryingAPinnedKeyAnywhere) {
  const auto rootPin = http::publicKeyPinOfPem(server_.caCertificatePem());
  const auto leafPin = http::publicKeyPinOfPem(server_.serverCertificatePem());
  // Both optionals are dereferenced in the table below, so the test must stop here if either is
  // empty.
  ASSERT_TRUE(rootPin && leafPin);
  const struct {
    const char* name;
    std::set<std::string> pins;
    bool accepted;
  } cases[] = {
      {"root key pinned", {*rootPin}, true},
      {"leaf key pinned", {*leafPin}, true},
      {"another key among the pins", {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", *rootPin}, true},
      {"no key of the chain pinned", {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pins are fixed when a session is created, so each row needs a session of its own.
    const auto session = PinnedSession::create(PinnedDelegate::RedirectPolicy::controlPlane, {{"127.0.0.1", c.pins}});
    // Drops the requests of earlier rows; otherwise the check for an empty list would see those of
    // the accepted ones.
    server_.clearRequests();
    const auto failure = failureOf(*session, api("/v1/x"));
    if (c.accepted) {
      EXPECT_EQ(failure, std::nullopt);
    } else {
      EXPECT_EQ(failure, http::Error::Code::cancelled);
      EXPECT_TRUE(server_.requests().empty()) << "nothing is sent to a refused server";
    }
  }
  // The pins of one host do not bind the other.
  const auto session = PinnedSession::create(PinnedDelegate::RedirectPolicy::controlPlane,
                                             {{"127.0.0.1", {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}});
  EXPECT_EQ(failureOf(*session, router("/v1/x")), std::nullopt);
}

TEST_F(PinnedSessionTest, RedirectRulesOfTheTwoSessions) {
  // The refused control-plane targets use the server's own port, so it is the host, scheme or user
  // info that stops them and not the port.
  const std::string port = std::to_string(server_.port());
  const struct {
    const char* name;
    bool artifactSession;
    std::optional<std::string> location;
    bool followed;
  } cases[] = {
      {"control plane: same host", false, api("/v1/next"), true},
      {"control plane: router host", false, router("/v1/next"), true},
      {"control plane: relative", false, "/v1/next", true},
      {"control plane: another host", false, "https://elsewhere.invalid:" + port + "/v1/x", false},
      {"control plane: plain http", false, "http://127.0.0.1:" + port + "/v1/x", false},
      {"control plane: wss", false, "wss://localhost:" + port + "/v1/ws", false},
      {"control plane: user info", false, "https://u:p@127.0.0.1:" + port + "/v1/x", false},
      {"control plane: no location", false, std::nullopt, false},
      {"artifact bridge: another artifact", true, api("/v1/artifacts/next_1"), true},
      {"artifact bridge: artifact with name", true, api("/v1/artifacts/next_1?name=out.json"), true},
      {"artifact bridge: other API path", true, api("/v1/providers/x"), false},
      {"artifact bridge: artifact on router host", true, router("/v1/artifacts/next_1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Session& session =
        c.artifactSession ? PinnedSession::artifactBridge() : PinnedSession::pinned();
    testing::HeaderList headers;
    if (c.location) headers.emplace_back("X-Location", *c.location);
    // "/redirect" is not an artifact path, yet the artifact session sends it: the session's rule
    // applies to redirect targets, not to the first URL.
    const auto response = sendSync(session, api("/redirect"), headers);
    if (c.followed) {
      EXPECT_EQ(response.status, 200u);
      EXPECT_EQ(response.body, "landed");
    } else {
      // A refused redirect is not an error; the caller gets the 302 response itself.
      EXPECT_EQ(response.status, 302u);
      EXPECT_EQ(response.body, "moved");
    }
  }
}

}  // namespace pinned_session_test
}  // namespace tolvane
