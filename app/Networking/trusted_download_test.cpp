/*
 * Runs real downloads over HTTPS against a coordinator inside the test process and checks what
 * each one returns, what the server saw and what is left on disk. The fixture points the control
 * plane at that server, the routes serve artifacts by id, and a helper turns a fetch into either a
 * file or its error. The deadline and cancellation tests drive their own io_context instead,
 * because they must act while a transfer is still running. The last tests work on the process-wide
 * download, whose installation is not undone here, so their order matters.
 */
#include "app/Networking/trusted_download.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "app/Networking/control_plane_environment.h"
#include "app/Networking/trusted_input_file_type.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/scoped_env.h"
#include "platform/http/tls_settings.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace trusted_download_test {

namespace fs = std::filesystem;
using testing::DownloadArtifact;
using testing::DownloadRoutes;
using testing::runSync;
using Kind = TrustedDownloadError::Kind;
using P = TrustedDownloadPurpose;
using namespace std::chrono_literals;
using namespace std::string_literals;

// These eight bytes are enough to pass the image signature check, so they can be padded to
// whatever size a test needs.
const std::string kPng = "\x89PNG\r\n\x1A\n"s;
const std::string kWebm = "\x1A\x45\xDF\xA3"s;

// The certificate has to cover bridge.test, since one test connects to the server under that name
// while a test resolver supplies the address.
testing::TestCoordinatorOptions coordinatorOptions() {
  testing::TestCoordinatorOptions options;
  options.certificate.dnsNames = {"localhost", "bridge.test"};
  return options;
}

// Gives each test its own server, routes and temporary directory. The control plane override is
// static state outside the fixture, so SetUp sets it and TearDown clears it; otherwise a later
// test would inherit the port of a server that is gone.
class TrustedDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::addTestingTrustAnchor(server_.caCertificatePem());
    useApiHost("127.0.0.1");
  }
  void TearDown() override { ControlPlaneEnvironment::setTestingOverride(std::nullopt); }

  // Replaces the whole override, so a test can call it again to change the bridge host midway. The
  // host must match the one in the test's URLs, or the fetch ends with destinationNotAllowed
  // before it reaches the rule being tested.
  void useApiHost(const std::string& host, std::optional<std::uint16_t> port = std::nullopt) {
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{host, "localhost", port.value_or(server_.port())});
  }

  // The server listens on loopback, which address vetting refuses, so the default allowlist
  // exempts 127.0.0.1. Tests of the vetting itself pass an empty set. The clock must be set
  // because the constructor throws without one.
  TrustedDownload::Options options(std::set<std::string> allowlist = {"127.0.0.1"}) const {
    TrustedDownload::Options o;
    o.devHostAllowlist = std::move(allowlist);
    o.scratchRoot = root_;
    o.clock = exec::systemClock();
    return o;
  }

  std::string url(const std::string& id, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server_.port()) + DownloadRoutes::path(id);
  }

  // The error a fetch ends with, or nullopt when it succeeded.
  std::optional<TrustedDownloadError> errorOf(const TrustedDownload& download, const std::string& target, P purpose,
                                              fs::path* file = nullptr) {
    // Only TrustedDownloadError becomes a return value. Another exception, such as a
    // CancellationError, leaves this helper and fails the test. The file argument is written on
    // success and otherwise keeps its old value.
    try {
      const fs::path got = runSync(download.fetch(target, purpose, "task-1"));
      if (file != nullptr) *file = got;
      return std::nullopt;
    } catch (const TrustedDownloadError& error) {
      return error;
    }
  }

  // Files left in the task's scratch directory.
  std::vector<std::string> scratchFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload a directory that does not exist gives an empty range instead of
    // an exception, so the list is also empty when a fetch failed before creating the task
    // directory.
    for (const auto& entry : fs::directory_iterator(root_ / "task-1", ec)) names.push_back(entry.path().filename());
    return names;
  }

  // Members are built in this order: routes_ needs server_, and root_ is derived from dir_. root_
  // itself is only a path here, which lets tests check that a refused request did not create it.
  testing::TestCoordinator server_{coordinatorOptions()};
  DownloadRoutes routes_{server_};
  testing::TempDir dir_{"trusted-download"};
  fs::path root_ = dir_ / "tasks";
};

TEST_F(TrustedDownloadTest, RefusesRequestsBeforeAnyConnection) {
  const TrustedDownload download(options());
  const std::string port = std::to_string(server_.port());
  struct Row {
    std::string url;
    Kind kind;
    std::string description;
  };
  const Row rows[] = {
      {"", Kind::invalidURL, "URL was empty or unparseable"},
      {"  " + url("a1"), Kind::invalidURL, "URL was empty or unparseable"},
      {"https:///v1/artifacts/a1", Kind::invalidURL, "URL was empty or unparseable"},
      {"/v1/artifacts/a1", Kind::invalidURL, "URL was empty or unparseable"},
      {"http://127.0.0.1:" + port + "/v1/artifacts/a1", Kind::nonHTTPSScheme,
       "URL scheme 'http' is not allowed; only https"},
      {"FTP://127.0.0.1:" + port + "/v1/artifacts/a1", Kind::nonHTTPSScheme,
       "URL scheme 'ftp' is not allowed; only https"},
      {"https://Elsewhere.Test:" + port + "/v1/artifacts/a1", Kind::destinationNotAllowed,
       "Destination 'elsewhere.test' is not an authorized Tolvane artifact bridge"},
      {"https://localhost:" + port + "/v1/artifacts/a1", Kind::destinationNotAllowed,
       "Destination 'localhost' is not an authorized Tolvane artifact bridge"},
      {url("a1") + "?name=x.bin", Kind::destinationNotAllowed,
       "Destination '127.0.0.1' is not an authorized Tolvane artifact bridge"},
      {"https://127.0.0.1:" + port + "/v1/other/a1", Kind::destinationNotAllowed,
       "Destination '127.0.0.1' is not an authorized Tolvane artifact bridge"},
  };
  for (const Row& row : rows) {
    const auto error = errorOf(download, row.url, P::json);
    ASSERT_TRUE(error) << row.url;
    EXPECT_EQ(error->kind(), row.kind) << row.url;
    EXPECT_EQ(error->errorDescription(), row.description) << row.url;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(root_)) << "no directory or file before the checks pass";

  // Upper-case HTTPS passes the scheme check.
  routes_.serve("a1", {.body = "{}"});
  // This fetch succeeds and creates the task directory, so it has to come after the check that
  // root_ does not exist.
  EXPECT_FALSE(errorOf(download, "HTTPS://127.0.0.1:" + port + "/v1/artifacts/a1", P::json));
}

// Hosts and addresses are vetted once, every address of the answer, before
// any file or connection exists.
TEST_F(TrustedDownloadTest, VetsEveryResolvedAddress) {
  struct Row {
    std::string apiHost;
    std::vector<std::string> answer;
    Kind kind;
    std::string payload;
  };
  const Row rows[] = {
      {"bridge.test", {}, Kind::privateOrLoopbackHost, "bridge.test"},
      {"bridge.test", {"198.18.0.1", "127.0.0.1"}, Kind::privateOrLoopbackIP, "127.0.0.1"},
      {"bridge.test", {"8.8.8.8", "10.0.0.7"}, Kind::privateOrLoopbackIP, "10.0.0.7"},
      {"bridge.test", {"fe80::1%en0"}, Kind::privateOrLoopbackIP, "fe80::1%en0"},
      {"bridge.test", {"::ffff:192.168.0.1"}, Kind::privateOrLoopbackIP, "::ffff:192.168.0.1"},
      {"bridge.test", {"64:ff9b::7f00:1"}, Kind::privateOrLoopbackIP, "64:ff9b::7f00:1"},
      {"bridge.test", {"2002:c0a8:101::1"}, Kind::privateOrLoopbackIP, "2002:c0a8:101::1"},
      {"bridge.test", {"not-an-address"}, Kind::privateOrLoopbackIP, "not-an-address"},
      {"localhost", {"127.0.0.1"}, Kind::privateOrLoopbackHost, "localhost"},
      {"printer.local", {"8.8.8.8"}, Kind::privateOrLoopbackHost, "printer.local"},
  };
  for (const Row& row : rows) {
    useApiHost(row.apiHost);
    // An empty allowlist, because an exempted host would get past the vetting under test.
    auto o = options({});
    int lookups = 0;
    // The coroutine reaches row and lookups through the closure's references, so the closure must
    // outlive it. It is moved into the download, which lives until the end of this iteration.
    o.resolver = [&](std::string) -> asio::awaitable<std::vector<std::string>> {
      ++lookups;
      co_return row.answer;
    };
    const TrustedDownload download(std::move(o));
    const auto error = errorOf(download, url("a1", row.apiHost), P::json);
    ASSERT_TRUE(error) << row.apiHost;
    EXPECT_EQ(error->kind(), row.kind) << row.apiHost;
    EXPECT_EQ(error->text(), row.payload) << row.apiHost;
    // Zero is fine too, since a host refused by its name needs no look-up.
    EXPECT_LE(lookups, 1);
  }
  // The real resolver: the coordinator's own address is loopback.
  useApiHost("127.0.0.1");
  // No resolver is set in these options, so the default one handles the literal address.
  const auto error = errorOf(TrustedDownload(options({})), url("a1"), P::json);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorDescription(), "Resolved IP '127.0.0.1' is in a reserved/private range");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(root_));
}

// The name is looked up once and the connection goes to exactly that answer:
// "bridge.test" has no address outside this test's resolver, so a second
// look-up by the transport would fail the download.
TEST_F(TrustedDownloadTest, ConnectsToExactlyTheVettedAddress) {
  useApiHost("bridge.test");
  // The allowlist holds the name, not the address. This entry is what lets the loopback answer
  // through, as the same name with an empty list is refused in the test above.
  auto o = options({"bridge.test"});
  std::atomic<int> lookups = 0;
  o.resolver = [&](std::string host) -> asio::awaitable<std::vector<std::string>> {
    ++lookups;
    EXPECT_EQ(host, "bridge.test");
    co_return std::vector<std::string>{"127.0.0.1"};
  };
  const TrustedDownload download(std::move(o));
  routes_.serve("a1", {.headers = {{"Content-Type", "application/json"}}, .body = "{\"ok\":1}"});
  fs::path file;
  ASSERT_FALSE(errorOf(download, url("a1", "bridge.test"), P::json, &file));
  EXPECT_EQ(lookups, 1);
  // Connecting to a vetted address must not change the request: the Host header still carries the
  // name and port from the URL.
  EXPECT_EQ(server_.requests().back().header("Host"), "bridge.test:" + std::to_string(server_.port()));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"ok\":1}");
}

TEST_F(TrustedDownloadTest, ResponseChecks) {
  const TrustedDownload download(options());
  const std::string id3 = "ID3\x04" + std::string(100, 'a');
  struct Row {
    std::string name;
    DownloadArtifact artifact;
    P purpose;
    std::optional<std::string> error;  // description; nullopt when accepted
    std::string extension = "";        // of the accepted file
  };
  // The content type is checked before the bytes, so image/avif passes the first check and fails
  // on its signature. A response without a type is judged by its bytes alone.
  // application/octet-stream is accepted for video and sealed input but not for audio, and json
  // even takes text/html. Rows with declareLength = false send no length, so the cap must be
  // enforced by counting: 1048592 bytes pass and 1048593 do not.
  const std::vector<Row> rows = {
      {"404", {.status = 404, .body = "gone"}, P::json, "HTTP 404"},
      {"304", {.status = 304}, P::json, "HTTP 304"},
      {"500", {.status = 500, .body = "x"}, P::image, "HTTP 500"},
      {"mp3", {.headers = {{"Content-Type", "Audio/MPEG; charset=binary"}}, .body = id3}, P::audio, std::nullopt,
       ".mp3"},
      {"octet-audio", {.headers = {{"Content-Type", "application/octet-stream"}}, .body = id3}, P::audio,
       "Content-Type 'application/octet-stream' not allowed for this purpose"},
      {"octet-video", {.headers = {{"Content-Type", "application/octet-stream"}}, .body = kWebm + "data"}, P::video,
       std::nullopt, ""},
      {"html-json", {.headers = {{"Content-Type", "Text/HTML"}}, .body = "<p>"}, P::json, std::nullopt, ""},
      {"json-image", {.headers = {{"Content-Type", "application/json"}}, .body = kPng}, P::image,
       "Content-Type 'application/json' not allowed for this purpose"},
      {"untyped-image", {.body = kPng}, P::image, std::nullopt, ""},
      {"untyped-pdf", {.body = "%PDF-1.4"}, P::pdf, std::nullopt, ""},
      {"typed-pdf", {.headers = {{"Content-Type", "application/pdf"}}, .body = "%PDF-1.4"}, P::pdf, std::nullopt,
       ".pdf"},
      {"not-pdf", {.headers = {{"Content-Type", "application/pdf"}}, .body = "PDF-1.4"}, P::pdf,
       "File bytes don't match the expected media type"},
      {"avif", {.headers = {{"Content-Type", "image/avif"}}, .body = "\0\0\0\x1C" "ftypavif"s}, P::image,
       "File bytes don't match the expected media type"},
      {"quicktime", {.headers = {{"Content-Type", "video/quicktime"}}, .body = "\0\0\0\x14" "ftypqt  "s}, P::video,
       std::nullopt, ".mov"},
      {"m4a", {.headers = {{"Content-Type", "audio/mp4"}}, .body = "\0\0\0\x20" "ftypM4A "s}, P::audio, std::nullopt,
       ".m4a"},
      {"sealed", {.headers = {{"Content-Type", "application/octet-stream"}}, .body = "\x01"s}, P::sealedCiphertext,
       std::nullopt, ""},
      {"sealed-over", {.headers = {{"Content-Type", "application/octet-stream"}}, .body = std::string(1048593, 'x')},
       P::sealedCiphertext, "Payload exceeded 1048592 bytes"},
      {"sealed-chunked-over",
       {.headers = {{"Content-Type", "application/octet-stream"}}, .body = std::string(1048593, 'x'),
        .declareLength = false},
       P::sealedCiphertext, "Payload exceeded 1048592 bytes"},
      {"sealed-at-cap",
       {.headers = {{"Content-Type", "application/octet-stream"}}, .body = std::string(1048592, 'x'),
        .declareLength = false},
       P::sealedCiphertext, std::nullopt, ""},
      // The largest sealed chat input downloads; one byte more does not.
      {"sealed-chat-at-cap",
       {.headers = {{"Content-Type", "application/octet-stream"}}, .body = std::string(1179664, 'x'),
        .declareLength = false},
       P::sealedChatCiphertext, std::nullopt, ""},
      {"sealed-chat-over",
       {.headers = {{"Content-Type", "application/octet-stream"}}, .body = std::string(1179665, 'x')},
       P::sealedChatCiphertext, "Payload exceeded 1179664 bytes"},
  };
  for (const Row& row : rows) {
    routes_.serve(row.name, row.artifact);
    fs::path file;
    const auto error = errorOf(download, url(row.name), row.purpose, &file);
    if (row.error) {
      ASSERT_TRUE(error) << row.name;
      EXPECT_EQ(error->errorDescription(), *row.error) << row.name;
      EXPECT_TRUE(scratchFiles().empty()) << row.name << ": the partial file is removed";
    } else {
      ASSERT_FALSE(error) << row.name << ": " << error->errorDescription();
      // The returned path is the resolved one, so root_ is made canonical before comparing in case
      // the temporary directory lies behind a symbolic link.
      EXPECT_EQ(file.parent_path(), fs::canonical(root_) / "task-1");
      // The extension comes from the Content-Type. A type without a known extension, or no type,
      // leaves the name bare even when the bytes were recognised.
      EXPECT_EQ(file.extension(), row.extension) << row.name;
      EXPECT_EQ(file.stem().string().rfind("input-", 0), 0u) << row.name;
      EXPECT_EQ(fs::file_size(file), row.artifact.body.size()) << row.name;
      // Accepted files are removed so that the emptiness checks of later rows see only what their
      // own download left.
      fs::remove(file);
    }
  }
  // An empty answer fails the byte check for every purpose.
  routes_.serve("empty", {});
  // Relies on the purposes being numbered from zero without gaps, with sealedChatCiphertext last.
  // A purpose added after it is not covered until this bound moves.
  for (int p = 0; p <= static_cast<int>(P::sealedChatCiphertext); ++p) {
    const auto error = errorOf(download, url("empty"), static_cast<P>(p));
    ASSERT_TRUE(error) << p;
    EXPECT_EQ(error->kind(), Kind::unsupportedMagicBytes) << p;
  }
  EXPECT_TRUE(scratchFiles().empty());
}

// The image cap at its exact edge, declared and streamed.
TEST_F(TrustedDownloadTest, ImageCapEdges) {
  const TrustedDownload download(options());
  constexpr std::uint64_t cap = 52428800;
  // Declares 52428801 bytes and then sends no body, so the refusal has to come from the declared
  // length; waiting to count bytes would stall.
  routes_.serve("declared-over", {.generatedLength = cap + 1, .stallAfterHead = true});
  // Eight signature bytes plus 52428792 zeros make exactly the cap. With no declared length the
  // limit is applied to the bytes as they arrive, here and in the row below, which is one byte
  // longer.
  routes_.serve("at-cap", {.body = kPng + std::string(cap - kPng.size(), '\0'), .declareLength = false});
  routes_.serve("over", {.body = kPng + std::string(cap + 1 - kPng.size(), '\0'), .declareLength = false});

  auto error = errorOf(download, url("declared-over"), P::image);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::payloadTooLarge);
  EXPECT_EQ(error->number(), 52428800);
  EXPECT_TRUE(scratchFiles().empty());

  fs::path file;
  ASSERT_FALSE(errorOf(download, url("at-cap"), P::image, &file));
  EXPECT_EQ(fs::file_size(file), cap);
  fs::remove(file);

  error = errorOf(download, url("over"), P::image);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorDescription(), "Payload exceeded 52428800 bytes");
  EXPECT_TRUE(scratchFiles().empty());
}

TEST_F(TrustedDownloadTest, Redirects) {
  const TrustedDownload download(options());
  const std::string port = std::to_string(server_.port());
  routes_.serve("target", {.headers = {{"Content-Type", "application/json"}}, .body = "[1]"});
  struct Row {
    std::string name;
    std::optional<std::string> location;
    std::optional<std::string> error;
  };
  // A relative Location is resolved against the current URL, and the target must pass the same
  // scheme, host, path and query rules as a first request. A wrong scheme keeps its own error,
  // while the other refusals name the target's host. A 302 without a Location has nowhere to go
  // and is reported as a plain status.
  const Row rows[] = {
      {"to-bridge", DownloadRoutes::path("target"), std::nullopt},
      {"to-bridge-absolute", url("target"), std::nullopt},
      {"to-http", "http://127.0.0.1:" + port + DownloadRoutes::path("target"),
       "URL scheme 'http' is not allowed; only https"},
      {"to-other-path", "/v1/other/target", "Redirect to '127.0.0.1' refused"},
      {"to-other-host", "https://evil.test:" + port + DownloadRoutes::path("target"),
       "Redirect to 'evil.test' refused"},
      {"to-named", DownloadRoutes::path("target") + "?name=x.bin", "Redirect to '127.0.0.1' refused"},
      {"no-location", std::nullopt, "HTTP 302"},
  };
  for (const Row& row : rows) {
    DownloadArtifact artifact{.status = 302};
    if (row.location) artifact.headers = {{"Location", *row.location}};
    routes_.serve(row.name, artifact);
    // Clears the requests of earlier rows, so that a count of one means the server saw the first
    // request and nothing after it.
    server_.clearRequests();
    fs::path file;
    const auto error = errorOf(download, url(row.name), P::json, &file);
    if (row.error) {
      ASSERT_TRUE(error) << row.name;
      EXPECT_EQ(error->errorDescription(), *row.error) << row.name;
      EXPECT_EQ(server_.requests().size(), 1u) << row.name << ": the redirect is not followed";
      EXPECT_TRUE(scratchFiles().empty()) << row.name;
    } else {
      ASSERT_FALSE(error) << row.name << ": " << error->errorDescription();
      // The type belongs to the final response: the redirect itself is given no Content-Type here,
      // so .json must come from the target.
      EXPECT_EQ(file.extension(), ".json");
      fs::remove(file);
    }
  }
}

// The whole-transfer deadline runs on the injected clock: a transfer still
// receiving is stopped once that much of its time has passed, not before.
TEST_F(TrustedDownloadTest, TheTransferDeadlineStopsAReceivingTransferOnTheInjectedClock) {
  const auto clock = std::make_shared<exec::VirtualClock>();
  auto o = options();
  o.transferTimeout = 60s;
  // Virtual time moves only through advance(), so the deadline cannot fire because the machine is
  // slow.
  o.clock = clock;
  const TrustedDownload download(std::move(o));
  // At 1024 bytes per 20 ms, 50 MiB takes 51200 steps or about 1024 seconds of real time, so the
  // transfer cannot finish before the deadline is tested. The size is also below the json cap of
  // 104857600, which rules out a size error.
  routes_.serve("slow", {.body = "x", .generatedLength = 50ull << 20, .pace = {.stepBytes = 1024, .pause = 20ms}});
  asio::io_context io;
  std::exception_ptr failure;
  bool ended = false;
  const auto started = clock->monotonicNow();
  asio::co_spawn(io, download.fetch(url("slow"), P::json, "task-1"), [&](std::exception_ptr e, const fs::path&) {
    failure = e;
    ended = true;
  });
  // Steps: wait for received bytes and the armed deadline, move to one second
  // short of it, see the transfer go on receiving, then move past it.
  int step = 0;
  std::uintmax_t bytesAtShortOfDeadline = 0;
  bool endedShortOfDeadline = false;
  asio::steady_timer poll(io);
  // Each run arms the timer again through this same function object, which the handler holds by
  // reference, so it must stay alive until io.run() returns. The timer uses real time and keeps
  // polling while the virtual clock stands still.
  std::function<void()> watch = [&] {
    poll.expires_after(20ms);
    poll.async_wait([&](auto) {
      // Not arming the timer again leaves the io_context without work, which lets io.run() return.
      if (ended) return;
      std::uintmax_t received = 0;
      for (const auto& name : scratchFiles()) received += fs::file_size(root_ / "task-1" / name);
      // Waits until a sleeper is due at exactly started + 60s. Advancing before the deadline was
      // armed would push it back: armed at 59s, it would be due at 119s.
      if (step == 0 && received > 0 && clock->hasSleeperBetween(started + 60s, started + 60s)) {
        clock->advance(59s);
        bytesAtShortOfDeadline = received;
        step = 1;
      } else if (step == 1 && received > bytesAtShortOfDeadline + 8 * 1024) {
        endedShortOfDeadline = ended;
        clock->advance(1s);
        step = 2;
      }
      watch();
    });
  };
  watch();
  io.run();
  // Step 2 is reached only if data still arrived one second short of the deadline. A transfer that
  // stopped early would leave this at 1.
  EXPECT_EQ(step, 2);
  EXPECT_FALSE(endedShortOfDeadline);
  ASSERT_TRUE(failure);
  try {
    // An exception of another type is not caught below, so it escapes and fails the test.
    std::rethrow_exception(failure);
  } catch (const TrustedDownloadError& error) {
    EXPECT_EQ(error.errorDescription(), "Download timed out");
    EXPECT_EQ(error.quarantineCode(), "timeout");
  }
  EXPECT_TRUE(scratchFiles().empty());
}

TEST_F(TrustedDownloadTest, NetworkFailure) {
  // Nothing listens on the port a closed server had.
  std::uint16_t closedPort = 0;
  {
    testing::TestCoordinator gone;
    closedPort = gone.port();
  }
  // The override moves to the closed port together with the URL, so that the request passes the
  // destination check and gets as far as connecting.
  useApiHost("127.0.0.1", closedPort);
  auto error = errorOf(TrustedDownload(options()),
                  "https://127.0.0.1:" + std::to_string(closedPort) + DownloadRoutes::path("a1"), P::json);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::networkError);
  // Only the prefix is compared, because the rest of the text depends on the platform's message
  // for a failed connection.
  EXPECT_EQ(error->errorDescription().rfind("Network error: ", 0), 0u);
  EXPECT_TRUE(scratchFiles().empty());
}

// A cancelled job stops its download at once and leaves no partial file.
TEST_F(TrustedDownloadTest, CancellationStopsTheTransferAndRemovesThePartialFile) {
  const TrustedDownload download(options());
  // At 4096 bytes per 20 ms the whole body would take about 256 seconds, so ending within the 10
  // seconds checked below means that the cancellation stopped it.
  routes_.serve("endless", {.body = "x", .generatedLength = 50ull << 20, .pace = {.stepBytes = 4096, .pause = 20ms}});
  exec::CancelToken cancel;
  asio::io_context io;
  std::exception_ptr failure;
  bool sawPartialFile = false;
  asio::co_spawn(io, download.fetch(url("endless"), P::json, "task-1", cancel),
                 [&](std::exception_ptr e, const fs::path&) { failure = e; });
  asio::steady_timer poll(io);
  std::function<void()> watch = [&] {
    poll.expires_after(20ms);
    poll.async_wait([&](auto) {
      for (const auto& name : scratchFiles()) {
        if (fs::file_size(root_ / "task-1" / name) > 0) sawPartialFile = true;
      }
      // Cancels once a partial file holds data, so there is something to remove. It also stops
      // polling if the download has already failed, since otherwise io.run() would not return.
      if (sawPartialFile || failure) {
        cancel.cancel();
      } else {
        watch();
      }
    });
  };
  watch();
  const auto started = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(sawPartialFile);
  ASSERT_TRUE(failure);
  // Cancellation has its own exception type and is not reported as a download error, so callers
  // have to handle it separately.
  EXPECT_THROW(std::rethrow_exception(failure), exec::CancellationError);
  EXPECT_TRUE(scratchFiles().empty());
}

TEST_F(TrustedDownloadTest, RestoringTheExtensionNeverReplacesAFile) {
  const auto lease = TaskScratch::DirectoryLease::open("task-1", root_);
  lease->createFile("input-a");
  // Occupies the name that restoring input-a as audio/mpeg would produce, which forces the
  // conflict.
  lease->createFile("input-a.mp3");
  EXPECT_THROW(TrustedInputFileType::restoreExtension(*lease, "input-a", "audio/mpeg"),
               TrustedInputFileType::FileTypeError);
  EXPECT_TRUE(fs::exists(lease->url() / "input-a"));
  EXPECT_EQ(TrustedInputFileType::restoreExtension(*lease, "input-a.mp3", "audio/mpeg"), "input-a.mp3");
  // The extension is compared without regard to case, and a match returns the name as it was
  // spelled, so no second .pdf is added.
  lease->createFile("input-b.PDF");
  EXPECT_EQ(TrustedInputFileType::restoreExtension(*lease, "input-b.PDF", "application/pdf"), "input-b.PDF");
  EXPECT_EQ(TrustedInputFileType::restoreExtension(*lease, "input-a", std::nullopt), "input-a");
  // The refused rename left input-a in place, so it can still be renamed to a name that is free.
  EXPECT_EQ(TrustedInputFileType::restoreExtension(*lease, "input-a", "image/png"), "input-a.png");
  EXPECT_EQ(TrustedInputFileType::FileTypeError().what(),
            std::string("Refusing to replace an existing task input while restoring its file type"));
}

// A download, and the process's one, takes its owner's clock: none is no
// download, and before the program installs its own the process's fetches nothing.
TEST(TrustedDownloadSharedTest, ADownloadWithoutAClockIsRefused) {
  EXPECT_THROW(TrustedDownload(TrustedDownload::Options{}), std::invalid_argument);
  EXPECT_THROW(TrustedDownload::installShared(nullptr), std::invalid_argument);
  // Needs a process in which nothing has been installed, so it must run before the tests below
  // that call installShared with a clock. It also shows that the refused null clock installed
  // nothing.
  EXPECT_THROW(runSync(TrustedDownload::shared().fetch("https://127.0.0.1/input", P::json, "task-1")), std::logic_error);
}

// Testing builds read the allow list once, from the environment.
TEST(TrustedDownloadSharedTest, TestingBuildReadsTheAllowlistOnce) {
  {
    // The variable must be set before the install and the first read below, because a later change
    // is not picked up.
    files::testing::ScopedEnv env("TOLVANE_DEV_HOST_ALLOWLIST", " Dev-Host.Test , ,other");
    TrustedDownload::installShared(std::make_shared<exec::VirtualClock>());
    EXPECT_EQ(TrustedDownload::shared().devHostAllowlist(), (std::set<std::string>{"dev-host.test", "other"}));
  }
  // The scoped variable is gone by now, so two names here mean that the value read earlier was
  // kept.
  EXPECT_EQ(TrustedDownload::shared().devHostAllowlist().size(), 2u);
}

// Runners ask for the process's download eagerly, so asking never fails nor
// installs; a root checks installed() at its start instead.
TEST(TrustedDownloadSharedTest, ARootCanTellWhetherTheDownloadWasInstalled) {
  // An earlier test in the same process may already have installed a download, and nothing here
  // removes it. The empty state can therefore be checked only when this test gets there first.
  if (!TrustedDownload::installed()) {
    (void)TrustedDownload::shared();
    EXPECT_FALSE(TrustedDownload::installed()) << "asking for the stand-in installs nothing";
  }
  TrustedDownload::installShared(std::make_shared<exec::VirtualClock>());
  EXPECT_TRUE(TrustedDownload::installed());
}

}  // namespace trusted_download_test
}  // namespace tolvane
