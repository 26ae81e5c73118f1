/*
 * Runs http::Session against a TestCoordinator, a local HTTPS server whose route handlers are
 * coroutines written in the tests. The usual path is that a test installs its routes, builds a
 * Session that trusts the server's CA, sends a request through sendSync or failureOf, and then
 * checks the response or error code together with the server's own request log. Handlers capture
 * test locals by reference, so those locals have to outlive the exchange. The last test leaves
 * Session out and calls connectTls directly. The timing and memory tests depend on sizes, pauses
 * and limits that were picked to fit together.
 */
#include "platform/http/session.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "platform/http/public_key_pin.h"
#include "platform/exec/run_until_complete.h"
#include "platform/http/tls_connection.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/process/sanitized_build.h"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LoggedRequest;
using testing::ServerExchange;
using testing::TestCoordinator;
using testing::TestCoordinatorOptions;

// Runs one request on a private io_context and returns its response.
Response sendSync(Session& session, Request request) {
  return testing::runSync(session.send(std::move(request)));
}

// Turns a failed request into its error code, so that tests can compare it in one line. An
// exception that is not an http::Error passes through and fails the test by itself.
Error::Code failureOf(Session& session, Request request) {
  try {
    sendSync(session, std::move(request));
  } catch (const Error& e) {
    return e.kind();
  }
  // ADD_FAILURE records the failure but does not leave the function, so a value must still be
  // returned. The test fails whatever that value is, even where the caller expects cancelled.
  ADD_FAILURE() << "the request succeeded";
  return Error::Code::cancelled;
}

Request get(const std::string& url) {
  Request r;
  r.url = boost::urls::url(url);
  return r;
}

// A configuration whose one trust anchor is the CA of this server, so certificates installed on
// the machine cannot affect the outcome. The 10 s idle timeout turns a hang into a timedOut error.
SessionConfig trusting(const TestCoordinator& server) {
  SessionConfig config;
  config.tls.systemTrustAnchors = false;
  config.tls.extraTrustAnchorsPem = {server.caCertificatePem()};
  config.idleTimeout = 10s;
  return config;
}

// Deterministic bytes that differ at every offset modulo 251.
void pattern(char* out, std::size_t size, std::uint64_t offset) {
  // The value depends on the absolute offset and not on how the data is cut into pieces. As 251
  // does not divide a power of two, swapped or repeated blocks show up: offset 0 gives 0, while
  // offset 131072 (128 KiB) gives 50.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) % 251);
}

// Owns an open temporary file, closing and deleting it on destruction. The descriptor from fd() is
// lent, so the object must live until the requests that use it have finished.
class TempFile {
 public:
  TempFile() {
    // mkstemp overwrites the X characters in place, so the name has to be a writable array, and
    // path_ can be set only after the call.
    char name[] = "/tmp/tolvane-http-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
  }
  ~TempFile() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// The highest resident size the process has reached so far, which Linux reports in KiB. It does
// not drop when memory is freed, so the difference between two calls shows by how much the peak
// grew in between.
long peakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Follows one POST both ways: the handler echoes the token and the body, so the response shows
// what the server received, and the log shows how the request was written on the wire.
TEST(SessionTest, SendsRequestAndReportsResponseAndConnectedAddress) {
  TestCoordinator server;
  server.route("POST", "/v1/echo", [](ServerExchange& ex) -> asio::awaitable<void> {
    std::string body = co_await ex.readBody();
    testing::HeaderList headers{{"Content-Type", "text/plain"},
                                {"X-Seen", ex.header("X-Token").value_or("")}};
    co_await ex.respond(201, std::move(headers), "got:" + body);
  });
  Session session(trusting(server));
  Request request = get(server.baseUrl() + "/v1/echo?x=1");
  request.method = "POST";
  request.headers = {{"X-Token", "abc"}, {"Content-Type", "application/json"}};
  request.body = std::string(R"({"a":1})");

  const Response response = sendSync(session, request);
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(response.body, R"(got:{"a":1})");
  // The handler sent this as "X-Seen"; the lower-case look-up also checks that response header
  // names are matched without regard to case.
  EXPECT_EQ(response.header("x-seen"), "abc");
  EXPECT_EQ(response.remoteEndpoint.address().to_string(), "127.0.0.1");
  EXPECT_EQ(response.remoteEndpoint.port(), server.port());

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/v1/echo?x=1");
  // The port belongs in the Host header because the server listens on one that is not the HTTPS
  // default.
  EXPECT_EQ(log[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // The caller set no length; the client derives it from the body, and {"a":1} is 7 bytes.
  EXPECT_EQ(log[0].header("Content-Length"), "7");
  EXPECT_EQ(log[0].body, R"({"a":1})");
}

TEST(SessionTest, ConnectsToTheVettedAddressWithoutResolvingTheHost) {
  TestCoordinatorOptions options;
  options.certificate.dnsNames = {"vetted.invalid"};  // ".invalid" never resolves
  options.certificate.ipAddresses = {};
  TestCoordinator server(options);
  server.respondWith("GET", "/v1/x", {.status = 200, .body = "ok"});
  Session session(trusting(server));

  Request request = get("https://vetted.invalid:" + std::to_string(server.port()) + "/v1/x");
  // A non-empty list replaces name resolution, which could not succeed for this host. The name
  // still serves for the certificate check and the Host header, as the assertions below show.
  request.addresses = {asio::ip::make_address("127.0.0.1")};
  const Response response = sendSync(session, request);
  EXPECT_EQ(response.body, "ok");
  EXPECT_EQ(response.remoteEndpoint.address().to_string(), "127.0.0.1");
  EXPECT_EQ(server.requests().at(0).header("Host"),
            "vetted.invalid:" + std::to_string(server.port()));
}

// Each case starts its own server with one defect in its certificate or protocol version. The two
// CA cases mirror each other: in the first the server presents a foreign certificate, in the
// second the client trusts a foreign CA.
TEST(SessionTest, RefusesServersThatFailVerificationOrOfferOldTls) {
  testing::TestCertificateAuthority otherAuthority("Untrusted CA");
  const struct {
    const char* name;
    TestCoordinatorOptions options;
    bool trustServerCa;
    Error::Code expected;
  } cases[] = {
      {"untrusted CA", {.identity = otherAuthority.issueServerCertificate()}, true,
       Error::Code::serverCertificateUntrusted},
      {"server CA not among the anchors", {}, false, Error::Code::serverCertificateUntrusted},
      {"wrong host name", {.certificate = {.dnsNames = {"wrong.example"}, .ipAddresses = {}}},
       true, Error::Code::serverCertificateUntrusted},
      {"expired certificate", {.certificate = {.expired = true}}, true,
       Error::Code::serverCertificateUntrusted},
      {"TLS 1.1 only", {.tls11Only = true}, true, Error::Code::secureConnectionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCoordinator server(c.options);
    server.respondWith("GET", "/v1/x", {.status = 200});
    SessionConfig config = trusting(server);
    // Replaces the anchor list and does not add to it. The client then has a valid anchor, but not
    // the one that issued the server's certificate.
    if (!c.trustServerCa) config.tls.extraTrustAnchorsPem = {otherAuthority.certificatePem()};
    Session session(config);
    EXPECT_EQ(failureOf(session, get(server.baseUrl() + "/v1/x")), c.expected);
    // The error code alone would not show when the client gave up. An empty log shows that the
    // refusal came before the server had a request to record.
    EXPECT_TRUE(server.requests().empty()) << "no request may reach a refused server";
  }
}

// Builds a chain of root, intermediate and leaf, and trusts the root alone. The evaluator should
// then receive three pins, ordered from the server's certificate up to the anchor.
TEST(SessionTest, ServerTrustEvaluatorSeesVerifiedChainPinsLeafFirst) {
  testing::TestCertificateAuthority root("Pin Root");
  const auto intermediate = root.issueIntermediate("Pin Intermediate");
  TestCoordinatorOptions options;
  options.identity = intermediate.issueServerCertificate();
  TestCoordinator server(options);
  server.respondWith("GET", "/v1/x", {.status = 204});

  std::vector<std::optional<std::string>> seen;
  std::string seenHost;
  SessionConfig config;
  config.tls.systemTrustAnchors = false;
  config.tls.extraTrustAnchorsPem = {root.certificatePem()};
  config.serverTrust = [&](std::string_view host, const auto& pins) {
    // The host arrives as a string_view, so it is copied into a string that can still be read
    // after the callback has returned.
    seenHost = host;
    seen = pins;
    return true;
  };
  Session accepting(config);
  EXPECT_EQ(sendSync(accepting, get(server.baseUrl() + "/v1/x")).status, 204u);
  EXPECT_EQ(seenHost, "127.0.0.1");
  // An ASSERT, because the lines below index three elements and would read past the end of a
  // shorter vector.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], publicKeyPinOfPem(options.identity->certificatePem));
  EXPECT_EQ(seen[1], publicKeyPinOfPem(intermediate.certificatePem()));
  EXPECT_EQ(seen[2], publicKeyPinOfPem(root.certificatePem()));

  // Session takes its configuration by value, so this change does not reach the accepting session;
  // a second one is needed to see the refusal.
  config.serverTrust = [](std::string_view, const auto&) { return false; };
  Session refusing(config);
  // Removes the request of the accepting session, so that the empty log checked below speaks for
  // the refusing session alone.
  server.clearRequests();
  // The chain itself is valid here, so a refusal by the evaluator is reported as cancelled and not
  // as serverCertificateUntrusted.
  EXPECT_EQ(failureOf(refusing, get(server.baseUrl() + "/v1/x")), Error::Code::cancelled);
  EXPECT_TRUE(server.requests().empty());
}


// Answers "/redirect/<status>" with a redirect to the Location header of the
// request's "X-Location" value, and "/final" with what it received.
void installRedirectRoutes(TestCoordinator& server) {
  server.routePrefix("*", "/redirect/", [](ServerExchange& ex) -> asio::awaitable<void> {
    // The body is read to its end before the answer goes out, which keeps these tests apart from
    // the case of a server that answers while the upload is still running.
    co_await ex.readBody();
    // "/redirect/" is 10 characters long, so the rest of the path is the status: "/redirect/307"
    // yields 307.
    const unsigned status = static_cast<unsigned>(std::stoi(ex.path().substr(10)));
    testing::HeaderList headers;
    // A request without X-Location gets a 3xx without a Location header, which the redirect policy
    // test uses.
    if (auto location = ex.header("X-Location")) headers.emplace_back("Location", *location);
    co_await ex.respond(status, headers, "redirect body");
  });
  server.route("*", "/final", [](ServerExchange& ex) -> asio::awaitable<void> {
    std::string body = co_await ex.readBody();
    // Echoes method and body, so a redirect that dropped the body reads "GET " with a trailing
    // space, and one that kept it reads "POST payload".
    co_await ex.respond(200, {}, ex.method() + " " + body);
  });
}

TEST(SessionTest, FollowsRedirectsRewritingMethodAndDroppingAuthorizationAcrossHosts) {
  TestCoordinator server;
  installRedirectRoutes(server);
  Session session(trusting(server));
  const std::string port = std::to_string(server.port());
  TempFile file;
  // The padding around the payload reveals a wrong range: offset 2 and length 7 select exactly
  // "payload", and any slip would bring in an x or a y.
  ASSERT_EQ(::pwrite(file.fd(), "xxpayloadyy", 11, 0), 11);

  const struct {
    const char* name;
    std::string method;
    unsigned status;
    std::string location;
    bool fileBody;
    std::string expectedFinal;  // method and body the final endpoint saw
    bool authorizationKept;
  } cases[] = {
      {"303 after POST becomes GET", "POST", 303, "/final", false, "GET ", true},
      {"302 after POST becomes GET", "POST", 302, "/final", false, "GET ", true},
      {"307 keeps method and body", "POST", 307, "/final", false, "POST payload", true},
      {"308 replays a file body", "PUT", 308, "/final", true, "PUT payload", true},
      {"301 after GET stays GET", "GET", 301, "/final", false, "GET ", true},
      {"absolute URL on the same origin", "GET", 302,
       "https://127.0.0.1:" + port + "/final", false, "GET ", true},
      {"other host name drops Authorization", "POST", 307,
       "https://localhost:" + port + "/final", false, "POST payload", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so its log is emptied first; the checks below count on
    // entry 0 being the redirect and entry 1 the final request.
    server.clearRequests();
    Request request = get(server.baseUrl() + "/redirect/" + std::to_string(c.status));
    request.method = c.method;
    request.headers = {{"Authorization", "Bearer secret"}, {"X-Location", c.location}};
    if (c.method != "GET") {
      if (c.fileBody) {
        // The 308 case needs the same bytes twice, once for the redirecting endpoint and once for
        // the final one, so the range must be readable again from its start.
        request.body = FileBody{file.fd(), 2, 7};
      } else {
        request.body = std::string("payload");
      }
    }
    const Response response = sendSync(session, request);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, c.expectedFinal);
    // The response carries the URL that answered, not the one the caller asked for.
    EXPECT_EQ(response.url.path(), "/final");
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].header("Authorization").has_value(), c.authorizationKept);
  }
}

TEST(SessionTest, RedirectPolicyRefusalKeepsThe3xxAsTheResponse) {
  TestCoordinator server;
  installRedirectRoutes(server);
  std::vector<std::optional<std::string>> asked;
  SessionConfig config = trusting(server);
  config.redirectPolicy = [&](const std::optional<boost::urls::url>& url) {
    // Stores a copy of the text, since the URL is passed by reference and the list is read after
    // the call. A missing URL is recorded as nullopt, not skipped, so that the number of calls can
    // be checked.
    asked.push_back(url ? std::optional<std::string>(url->buffer()) : std::nullopt);
    // The test of url comes first because the policy is also called without one; host() must not
    // be reached in that case.
    return url && url->host() == "127.0.0.1";
  };
  Session session(config);
  const std::string port = std::to_string(server.port());

  Request refused = get(server.baseUrl() + "/redirect/302");
  refused.headers = {{"X-Location", "https://localhost:" + port + "/final"}};
  Response response = sendSync(session, refused);
  EXPECT_EQ(response.status, 302u);
  // A refused redirect is an ordinary final response, so its body is read and returned as well.
  EXPECT_EQ(response.body, "redirect body");
  EXPECT_EQ(response.header("Location"), "https://localhost:" + port + "/final");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "https://localhost:" + port + "/final");

  asked.clear();
  Request noLocation = get(server.baseUrl() + "/redirect/307");
  response = sendSync(session, noLocation);
  EXPECT_EQ(response.status, 307u);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::nullopt) << "a redirect without a URL is still put to the policy";

  Request followed = get(server.baseUrl() + "/redirect/302");
  followed.headers = {{"X-Location", "/final"}};
  EXPECT_EQ(sendSync(session, followed).status, 200u);
}

TEST(SessionTest, DefaultRedirectHandlingRefusesPlainHttpAndLoops) {
  TestCoordinator server;
  installRedirectRoutes(server);
  SessionConfig config = trusting(server);
  config.maxRedirects = 3;
  Session session(config);

  Request toHttp = get(server.baseUrl() + "/redirect/301");
  toHttp.headers = {{"X-Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/final"}};
  // The unfollowed redirect to http comes back as a normal 301 response and does not raise an
  // error.
  EXPECT_EQ(sendSync(session, toHttp).status, 301u);

  Request loop = get(server.baseUrl() + "/redirect/302");
  // The path redirects to itself. The X-Location header is sent again on each hop, which keeps the
  // loop going until the limit stops it.
  loop.headers = {{"X-Location", "/redirect/302"}};
  EXPECT_EQ(failureOf(session, loop), Error::Code::httpTooManyRedirects);
  // One request came from the 301 case. The loop adds the first request and the 3 redirects
  // allowed by maxRedirects, which makes 4; the next redirect raises the error without being sent.
  EXPECT_EQ(server.requests().size(), 1u + 4u);
}

TEST(SessionTest, ReportsTransportFailuresWithUrlErrorCodes) {
  TestCoordinator server;
  server.respondWith("GET", "/big", {.status = 200, .body = std::string(2048, 'b')});
  SessionConfig config = trusting(server);
  // Half the size of the 2048-byte body served at "/big", so that response cannot be kept in
  // memory.
  config.maxInMemoryBody = 1024;
  Session session(config);

  // A port that was open a moment ago and is now closed.
  std::uint16_t closedPort;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, and
    // the number is kept for the case that expects a refused connection.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = acceptor.local_endpoint().port();
  }
  TempFile file;
  const struct {
    const char* name;
    std::function<Request()> request;
    Error::Code expected;
  } cases[] = {
      {"plain http", [&] { return get("http://127.0.0.1:" + std::to_string(server.port()) + "/"); },
       Error::Code::unsupportedURL},
      {"closed port", [&] { return get("https://127.0.0.1:" + std::to_string(closedPort) + "/"); },
       Error::Code::cannotConnectToHost},
      {"body over the in-memory limit", [&] { return get(server.baseUrl() + "/big"); },
       Error::Code::dataLengthExceedsMaximum},
      {"file body shorter than declared",
       [&] {
         Request r = get(server.baseUrl() + "/big");
         r.method = "PUT";
         // The file is empty, so reading the declared 100 bytes meets the end of the file at once.
         r.body = FileBody{file.fd(), 0, 100};
         return r;
       },
       Error::Code::requestBodyStreamExhausted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(session, c.request()), c.expected);
  }
}

TEST(SessionTest, IdleTimeoutFiresOnStalledServers) {
  TestCoordinator server;
  server.route("GET", "/stall-before-head", [](ServerExchange& ex) -> asio::awaitable<void> {
    co_await ex.stall();
  });
  server.route("GET", "/stall-in-body", [](ServerExchange& ex) -> asio::awaitable<void> {
    // Here the response head does arrive, so the timeout has to cover the reading of the body as
    // well as the wait for the head.
    co_await ex.respondHeadThenStall(200, 1000);
  });
  server.route("PUT", "/stop-reading", [](ServerExchange& ex) -> asio::awaitable<void> {
    co_await ex.sleep(100ms);
    co_await ex.stall();
  });
  SessionConfig config = trusting(server);
  // Short, so that the three stalls cost about a second in total.
  config.idleTimeout = 300ms;
  Session session(config);
  for (const char* path : {"/stall-before-head", "/stall-in-body"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failureOf(session, get(server.baseUrl() + path)), Error::Code::timedOut);
  }
  // An upload the server stops taking: the body stays queued, nothing moves.
  Request upload = get(server.baseUrl() + "/stop-reading");
  upload.method = "PUT";
  // 16 MiB is meant to exceed what the socket buffers of both ends can take. A small body would be
  // written out completely, and the timeout would then come from waiting for the answer, not from
  // a blocked write.
  upload.body = std::string(16u << 20, 'u');
  EXPECT_EQ(failureOf(session, upload), Error::Code::timedOut);
}

TEST(SessionTest, IdleTimeoutSparesSlowButSteadyTransfers) {
  // Both directions move 128 KiB every 100 ms or so: several idle periods
  // in total, but never one without progress.
  constexpr std::uint64_t kSize = 4u << 20;
  // The 4 MiB make 32 steps of 128 KiB, so with a pause of 100 ms each direction takes about 3.2 s
  // and both about 6.4 s. That must stay above the 4.5 s (three idle periods of 1500 ms) asserted
  // at the end; keep this in mind when changing the size, the pace or the timeout.
  const testing::Pace pace{.stepBytes = 128u << 10, .pause = 100ms};
  // A small receive buffer, so the client's progress follows the handler's reading.
  // (Not below the loopback segment size, or window updates stall.)
  TestCoordinator server({.receiveBufferBytes = 256 << 10});
  std::atomic<std::uint64_t> uploaded{0};
  server.route("PUT", "/slow-upload", [&](ServerExchange& ex) -> asio::awaitable<void> {
    uploaded = co_await ex.consumeBody([](std::string_view) {}, pace);
    co_await ex.respond(204);
  });
  server.route("GET", "/slow-download", [&](ServerExchange& ex) -> asio::awaitable<void> {
    co_await ex.respondStreaming(200, {}, kSize, pattern, pace);
  });
  SessionConfig config = trusting(server);
  // Fifteen times the pause between steps, which leaves room for a slow machine while staying well
  // below the length of one transfer.
  config.idleTimeout = 1500ms;
  Session session(config);

  TempFile source;
  std::vector<char> bytes(kSize);
  pattern(bytes.data(), bytes.size(), 0);
  ASSERT_EQ(::pwrite(source.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(kSize));

  const auto start = std::chrono::steady_clock::now();
  Request upload = get(server.baseUrl() + "/slow-upload");
  upload.method = "PUT";
  upload.body = FileBody{source.fd(), 0, kSize};
  EXPECT_EQ(sendSync(session, upload).status, 204u);
  EXPECT_EQ(uploaded.load(), kSize);

  const Response download = sendSync(session, get(server.baseUrl() + "/slow-download"));
  EXPECT_EQ(download.bodyBytes, kSize);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two 4 MiB strings.
  EXPECT_TRUE(download.body == std::string(bytes.data(), bytes.size()));
  // The premise of the test: the transfers lasted well beyond one idle period.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 3 * config.idleTimeout);
}

TEST(SessionTest, CancellationSlotAbortsARequestInFlight) {
  TestCoordinator server;
  server.route("GET", "/stall", [](ServerExchange& ex) -> asio::awaitable<void> {
    co_await ex.stall();
  });
  Session session(trusting(server));
  asio::io_context io;
  asio::cancellation_signal cancel;
  // The slot is bound to the completion token, and co_spawn passes it on to the coroutine. Nothing
  // runs until io.run() below, so the timer can still be set up first.
  auto future = asio::co_spawn(io, session.send(get(server.baseUrl() + "/stall")),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // The delay lets the request reach the server before the signal fires; the log check at the end
  // confirms that it did.
  asio::steady_timer timer(io, 200ms);
  // Emitted from a handler of the same io_context, so the signal and the coroutine it stops run on
  // one thread. Terminal is the cancellation type that a spawned coroutine honours by default.
  timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  // Returns once both the timer and the coroutine are done, so future.get() does not block. If the
  // signal had no effect, the 10 s idle timeout would end the request with timedOut and the test
  // would fail.
  io.run();
  try {
    future.get();
    ADD_FAILURE() << "the request completed";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Code::cancelled);
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(SessionTest, StreamsLargeBodiesThroughFileDescriptorsWithBoundedMemory) {
  constexpr std::uint64_t kSize = 256u << 20;
  TestCoordinator server;
  std::string uploadedDigest;
  server.route("PUT", "/v1/artifacts/big", [&](ServerExchange& ex) -> asio::awaitable<void> {
    crypto::Sha256 digest;
    // Hashes the pieces as they arrive. The handlers share this process, so collecting the body
    // here would count towards the memory peak that the test limits.
    co_await ex.consumeBody([&](std::string_view piece) { digest.update(piece); });
    uploadedDigest = crypto::toHex(digest.finish());
    co_await ex.respond(200);
  });
  server.route("GET", "/v1/artifacts/big", [&](ServerExchange& ex) -> asio::awaitable<void> {
    co_await ex.respondStreaming(200, {}, kSize, pattern);
  });
  Session session(trusting(server));

  TempFile source;
  crypto::Sha256 expected;
  {
    std::vector<char> chunk(1u << 20);
    // Writes and hashes the source in 1 MiB steps, for the same reason: the test must not hold the
    // 256 MiB itself.
    for (std::uint64_t at = 0; at < kSize; at += chunk.size()) {
      pattern(chunk.data(), chunk.size(), at);
      expected.update(std::string_view(chunk.data(), chunk.size()));
      ASSERT_EQ(::pwrite(source.fd(), chunk.data(), chunk.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(chunk.size()));
    }
  }
  const std::string expectedDigest = crypto::toHex(expected.finish());
  // Taken after the source file is ready and before the first transfer, so that preparing the data
  // is not counted as growth.
  const long rssBefore = peakRssKiB();

  Request put = get(server.baseUrl() + "/v1/artifacts/big");
  put.method = "PUT";
  put.body = FileBody{source.fd(), 0, kSize};
  EXPECT_EQ(sendSync(session, put).status, 200u);
  EXPECT_EQ(uploadedDigest, expectedDigest);

  TempFile sink;
  Request download = get(server.baseUrl() + "/v1/artifacts/big");
  download.responseBodyFd = sink.fd();
  const Response response = sendSync(session, download);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.bodyBytes, kSize);
  // With a descriptor set, the body goes to the file and the string stays empty, while bodyBytes
  // still counts what was received.
  EXPECT_TRUE(response.body.empty());
  crypto::Sha256 received;
  std::vector<char> chunk(1u << 20);
  for (std::uint64_t at = 0; at < kSize; at += chunk.size()) {
    // Reads at explicit offsets, so it does not matter where the download left the file position.
    ASSERT_EQ(::pread(sink.fd(), chunk.data(), chunk.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(chunk.size()));
    received.update(std::string_view(chunk.data(), chunk.size()));
  }
  EXPECT_EQ(crypto::toHex(received.finish()), expectedDigest);
  // Buffering either body whole would raise the peak by 256 MiB.
  EXPECT_LT(peakRssKiB() - rssBefore, 32 * 1024 + testing::kFreedMemoryHeldBytes / 1024);
}

// ---- Answers that arrive while the request is still being written, request
// heads that could split into extra lines, and the peer check when the name or
// address to verify cannot be set.

Request put(const std::string& url, std::size_t bodyBytes) {
  Request request;
  request.method = "PUT";
  request.url = boost::urls::url(url);
  // The body is held as a string, in contrast to the FileBody uploads above.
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
  // Both sizes are large enough for the client to be still writing when the 413 arrives. The
  // second also exceeds the default maxInMemoryBody of 64 MiB, and the test expects the same
  // answer for it.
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
    // The handler ends without a response, so when the client's writes fail there is no status to
    // report in place of the error.
    throw std::runtime_error(std::string("hang up without answering"));
  });
  Session session(trusting(server));
  try {
    testing::runSync(session.send(put(server.baseUrl() + "/upload", std::size_t{64} << 20)));
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), Error::Code::networkConnectionLost) << error.what();
  }
}

// A header that carries CR or LF would add lines of the caller's choosing to
// the request head; it is refused before anything is sent.
TEST(SessionTest, HeaderFieldsWithLineBreaksAreRefused) {
  TestCoordinator server;
  server.respondWith("GET", "/", {.status = 200});
  Session session(trusting(server));
  // Covers CR and LF together and alone, a NUL in the value, and names that are broken by a line
  // break, empty or contain a space. The NUL case passes its length of 7, because a string built
  // from the bare literal would end at "abc".
  const std::pair<std::string, std::string> bad[] = {
      {"X-Token", "abc\r\nX-Injected: 1"}, {"X-Token", "abc\ndef"}, {"X-Token", "abc\rdef"},
      {"X-Token", std::string("abc\0def", 7)}, {"X-Bad\r\nName", "v"}, {"", "v"}, {"Bad Name", "v"},
  };
  for (const auto& [name, value] : bad) {
    Request request;
    request.url = boost::urls::url(server.baseUrl() + "/");
    request.headers = {{name, value}};
    // The exception is std::invalid_argument and not http::Error: the request itself is malformed,
    // and no transport has failed.
    EXPECT_THROW(testing::runSync(session.send(request)), std::invalid_argument) << name << ": " << value;
  }
  EXPECT_TRUE(server.requests().empty()) << "nothing reached the server";
  Request fine;
  fine.url = boost::urls::url(server.baseUrl() + "/");
  // Space and tab are legal inside a value, so the check must not reject them along with the line
  // breaks.
  fine.headers = {{"X-Token", "abc def\tghi"}};
  EXPECT_EQ(testing::runSync(session.send(fine)).status, 200u);
}

// An address that the resolver accepts but the certificate check cannot hold
// (an IPv6 literal with a zone) must not leave the peer unchecked.
TEST(TlsConnectionTest, UnusableAddressToVerifyFailsTheConnection) {
  TestCoordinator server;
  TlsClientContext context(trusting(server).tls);
  // A connected stream belongs to the context it was connected on, which
  // must outlive it.
  asio::io_context io;
  for (const char* host : {"::1%lo", "fe80::1%1"}) {
    // The address list sends the connection to the running server whatever the host string says.
    // Reaching it is therefore not the problem, and the failure has to come from the name to
    // verify.
    ConnectTarget target{host, server.port(), {boost::asio::ip::make_address("127.0.0.1")}};
    try {
      // The stream returned on success refers to its io_context, so the call runs on the one
      // declared above, which is still alive when the stream is destroyed.
      exec::runUntilComplete(io, connectTls(context, target, {}, 10s));
      ADD_FAILURE() << host << ": connected without a peer check";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), Error::Code::secureConnectionFailed) << host;
    }
  }
  // The counterpart: same port and same address, with a host that can be verified. Its success
  // shows that the failures above come from the zone in the host string.
  ConnectTarget good{"127.0.0.1", server.port(), {boost::asio::ip::make_address("127.0.0.1")}};
  EXPECT_NO_THROW(exec::runUntilComplete(io, connectTls(context, good, {}, 10s)));
}

}  // namespace
}  // namespace tolvane::http
