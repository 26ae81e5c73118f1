/*
 * Covers the upload in two layers. Reply mapping and name escaping are called directly with
 * literal input, while the fixture's tests run whole uploads against a local coordinator. Its
 * single route answers with a URI that ends in the number of body bytes received, so the returned
 * string proves how much arrived. The server's request log supplies the other half of the
 * evidence: refused files and targets must leave no entry there.
 */
#include "app/Networking/artifact_upload.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "app/Networking/control_plane_environment.h"
#include "platform/http/tls_settings.h"
#include "platform/json/strict_json.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_coordinator.h"

namespace tolvane {
namespace artifact_upload_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = ArtifactUpload::UploadError::Kind;

using testing::runSync;

// Runs the upload to its end; nullopt means it succeeded. Only UploadError is caught, so any other
// exception escapes and fails the calling test.
std::optional<ArtifactUpload::UploadError> uploadErrorOf(asio::awaitable<std::string> task) {
  try {
    runSync(std::move(task));
  } catch (const ArtifactUpload::UploadError& e) {
    return e;
  }
  return std::nullopt;
}

http::Response reply(unsigned status, std::string body) {
  http::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

TEST(ArtifactUploadTest, ResponseURIMapping) {
  EXPECT_EQ(ArtifactUpload::responseURI(reply(200, R"({"result_uri":"s3://r/1"})")), "s3://r/1");
  // An "ok" of false does not turn a 2xx reply into a failure: the field is checked for its type
  // and then ignored.
  EXPECT_EQ(ArtifactUpload::responseURI(reply(201, R"({"ok":false,"result_uri":"s3://r/2"})")), "s3://r/2");
  // Empty, null and absent URIs must be indistinguishable to the caller.
  for (const char* body : {R"({"ok":true,"result_uri":""})", R"({"ok":true,"result_uri":null})", R"({"ok":true})"}) {
    try {
      ArtifactUpload::responseURI(reply(200, body));
      ADD_FAILURE() << body;
    } catch (const ArtifactUpload::UploadError& e) {
      EXPECT_EQ(e.kind(), Kind::missingResultURI) << body;
      EXPECT_EQ(e.errorDescription(), "Result upload succeeded but returned no result_uri");
    }
  }
  // The first two bodies are not JSON and the other two hold a field of the wrong type. The last
  // is refused for "ok" although its result_uri is usable.
  for (const char* body : {"", "not json", R"({"result_uri":5})", R"({"ok":"yes","result_uri":"x"})"})
    EXPECT_THROW(ArtifactUpload::responseURI(reply(200, body)), json::JsonError) << body;

  // The excerpt counts user-perceived characters: each "e" + combining acute is one.
  std::string long_;
  for (int i = 0; i < 1000; ++i) long_ += "e\xCC\x81";
  try {
    ArtifactUpload::responseURI(reply(413, long_));
    ADD_FAILURE();
  } catch (const ArtifactUpload::UploadError& e) {
    EXPECT_EQ(e.status(), 413);
    // Each character takes 3 bytes, one for "e" and two for the accent, so 300 characters keep 900
    // of the 3000 bytes. A limit counted in bytes or code points would cut earlier.
    EXPECT_EQ(e.text(), long_.substr(0, 300 * 3));
    EXPECT_EQ(e.errorDescription(), "Result upload failed (HTTP 413): " + long_.substr(0, 900));
  }
  try {
    // These bytes are not valid UTF-8, so the excerpt is empty and the message ends after the
    // status.
    ArtifactUpload::responseURI(reply(500, "\xff\xfe"));
    ADD_FAILURE();
  } catch (const ArtifactUpload::UploadError& e) {
    EXPECT_EQ(e.errorDescription(), "Result upload failed (HTTP 500): ");
  }
}

TEST(ArtifactUploadTest, NamedURL) {
  const std::string base = "https://api.tolvane.net/v1/artifacts/a1";
  EXPECT_EQ(ArtifactUpload::namedURL(base, "clip 1.mp4"), base + "?name=clip%201.mp4");
  EXPECT_EQ(ArtifactUpload::namedURL(base, "part_01.mp4"), base + "?name=part_01.mp4");
  EXPECT_EQ(ArtifactUpload::namedURL(base, "a~b"), base + "?name=a~b");
  // Letters, marks and numbers of every script are kept; everything else but
  // "-._~" is escaped byte by byte, in upper-case hex.
  EXPECT_EQ(ArtifactUpload::namedURL(base, "\xC3\xA9/+&"), base + "?name=\xC3\xA9%2F%2B%26");
  // The input mixes sequences of one, two, three and four bytes, which exercises each length the
  // decoder can pick.
  EXPECT_EQ(ArtifactUpload::namedURL(base, "e\xCC\x81\xD9\xA3\xE6\x97\xA5 \xF0\x9F\x98\x80"),
            base + "?name=e\xCC\x81\xD9\xA3\xE6\x97\xA5%20%F0%9F%98%80");  // mark, Arabic digit, CJK; emoji escaped
  // Even the space stays unescaped, since the check covers the name as a whole.
  EXPECT_EQ(ArtifactUpload::namedURL(base, "\xFF\xFE a"), base + "?name=\xFF\xFE a") << "ill-formed: unchanged";
  EXPECT_EQ(ArtifactUpload::namedURL(base + "?x=1", "n"), base + "?x=1&name=n");
}

// Gives each test its own server and scratch folder. The control-plane override is shared by the
// whole process, so it has to be set before a test uploads and cleared afterwards.
class ArtifactUploadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::addTestingTrustAnchor(server_.caCertificatePem());
    // Without the override the policy would refuse the loopback host before any connection is
    // made.
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server_.port()});
    server_.route("PUT", "/v1/artifacts/a1", [](testing::ServerExchange& ex) -> asio::awaitable<void> {
      std::string body = co_await ex.readBody();
      std::string reply = R"({"ok":true,"result_uri":"bridge://a1/)" + std::to_string(body.size()) + "\"}";
      co_await ex.respond(200, {}, std::move(reply));
    });
    // The process id keeps test runs in parallel processes apart. Tests within one process reuse
    // the same path, which is why TearDown removes the folder.
    dir_ = fs::temp_directory_path() / ("artifact-upload-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ControlPlaneEnvironment::setTestingOverride(std::nullopt);
    fs::remove_all(dir_);
  }
  std::string target(const std::string& rest = "/v1/artifacts/a1") const { return server_.baseUrl() + rest; }

  testing::TestCoordinator server_;
  fs::path dir_;
};

TEST_F(ArtifactUploadServerTest, UploadsBytesAndFilesWithExactlyTwoHeaders) {
  EXPECT_EQ(runSync(ArtifactUpload::upload("hello", "application/json", target())), "bridge://a1/5");
  auto logged = server_.requests().back();
  EXPECT_EQ(logged.method, "PUT");
  EXPECT_EQ(logged.header("Content-Type"), "application/json");
  EXPECT_EQ(logged.header("Content-Length"), "5");
  // The upload must not carry these two headers.
  EXPECT_FALSE(logged.header("Authorization"));
  EXPECT_FALSE(logged.header("X-App-Bundle"));

  const fs::path file = dir_ / "out.bin";
  // The temporary stream closes at the end of the statement, so the content is written out before
  // put() measures the file.
  std::ofstream(file) << std::string(100000, 'x');
  EXPECT_EQ(runSync(ArtifactUpload::put(file.string(), "video/mp4", target(), dir_)), "bridge://a1/100000");
  EXPECT_EQ(server_.requests().back().header("Content-Length"), "100000");

  const fs::path empty = dir_ / "empty.bin";
  std::ofstream(empty).flush();
  // A zero-length file is a valid upload. This call also passes a path relative to the scratch
  // folder, where the one above was absolute.
  EXPECT_EQ(runSync(ArtifactUpload::put("empty.bin", "video/mp4", target(), dir_)), "bridge://a1/0");
  EXPECT_EQ(server_.requests().back().header("Content-Length"), "0");
}

TEST_F(ArtifactUploadServerTest, RefusesFilesThatAreNotRegular) {
  // The scratch folder relative to itself is ".", which is refused as a path component before any
  // open.
  EXPECT_EQ(uploadErrorOf(ArtifactUpload::put(dir_.string(), "x", target(), dir_))->kind(), Kind::invalidFile);
  const fs::path real = dir_ / "real.bin";
  std::ofstream(real) << "secret";
  // The link points to a regular file inside the same folder and is still refused: being a link is
  // enough.
  fs::create_symlink(real, dir_ / "link.bin");
  EXPECT_EQ(uploadErrorOf(ArtifactUpload::put((dir_ / "link.bin").string(), "x", target(), dir_))->kind(),
            Kind::invalidFile);
  // A missing file is not an invalidFile; its ENOENT surfaces as std::system_error.
  EXPECT_THROW(runSync(ArtifactUpload::put((dir_ / "missing").string(), "x", target(), dir_)), std::system_error);
  EXPECT_TRUE(server_.requests().empty());
}

// Only files of the task's scratch go out: a path steered outside it, by
// name or through a link at any depth, is refused before anything is sent.
TEST_F(ArtifactUploadServerTest, ReadsOnlyFilesUnderTheTaskScratch) {
  // The scratch folder sits one level below dir_, which leaves room for a private file just
  // outside it.
  const fs::path scratch = dir_ / "task";
  fs::create_directories(scratch / "out");
  std::ofstream(scratch / "out" / "result.bin") << "result";
  std::ofstream(dir_ / "private.key") << "secret";
  // The link leads from inside the scratch back to its parent, so escape/private.key names a file
  // that really exists.
  fs::create_directory_symlink(dir_, scratch / "escape");
  struct Row {
    std::string path;
    bool sent;
  };
  // Each way out is tried in absolute and relative form. The private.key rows all lead to an
  // existing file, so their refusal cannot be explained by a failed lookup.
  const Row rows[] = {
      {(scratch / "out" / "result.bin").string(), true},
      {"out/result.bin", true},
      {(dir_ / "private.key").string(), false},
      {(scratch / ".." / "private.key").string(), false},
      {"../private.key", false},
      {"out/../../private.key", false},
      {(scratch / "escape" / "private.key").string(), false},
      {"escape/private.key", false},
      {"/etc/hostname", false},
      {"", false},
  };
  for (const Row& row : rows) {
    // The log grows across rows, so each row is compared with the count just before it.
    const auto before = server_.requests().size();
    const auto error = uploadErrorOf(ArtifactUpload::put(row.path, "x", target(), scratch));
    EXPECT_EQ(!error, row.sent) << row.path;
    if (error) {
      EXPECT_EQ(error->kind(), Kind::invalidFile) << row.path;
    }
    EXPECT_EQ(server_.requests().size(), before + (row.sent ? 1 : 0)) << row.path;
  }
}

TEST_F(ArtifactUploadServerTest, RefusesTargetsOutsideTheBridge) {
  const std::string port = std::to_string(server_.port());
  const std::string base = target();
  // Each entry departs from the accepted target in one respect: scheme, host, port, fragment,
  // path, number of parameters, or the characters or length of the name.
  const std::vector<std::string> refused = {
      "http://127.0.0.1:" + port + "/v1/artifacts/a1",
      "https://elsewhere.example:" + port + "/v1/artifacts/a1",
      "https://127.0.0.1:8443/v1/artifacts/a1",
      base + "#frag",
      target("/v1/artifacts/a1/extra"),
      target("/v1/other/a1"),
      ArtifactUpload::namedURL(base + "?x=1", "n"),
      ArtifactUpload::namedURL(base, "clip 1.mp4"),
      ArtifactUpload::namedURL(base, "a~b"),
      ArtifactUpload::namedURL(base, std::string(81, 'a')),
  };
  for (const std::string& url : refused) {
    auto error = uploadErrorOf(ArtifactUpload::upload("x", "text/plain", url));
    // Stops the test here on a missing error, because the next lines dereference it.
    ASSERT_TRUE(error) << url;
    EXPECT_EQ(error->kind(), Kind::networkPolicyRejected) << url;
    EXPECT_EQ(error->errorDescription(), "Result upload destination is not an approved Tolvane server");
  }
  EXPECT_TRUE(server_.requests().empty());
  auto bad = uploadErrorOf(ArtifactUpload::upload("x", "text/plain", "ht tp://"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->errorDescription(), "Invalid result upload URL: ht tp://");
  // An 80-character name is the longest accepted, the counterpart of the 81 refused above; the
  // one-byte body gives the final 1.
  EXPECT_EQ(runSync(ArtifactUpload::upload("x", "t", ArtifactUpload::namedURL(base, std::string(80, 'a')))),
            "bridge://a1/1");
}

}  // namespace artifact_upload_test
}  // namespace tolvane
