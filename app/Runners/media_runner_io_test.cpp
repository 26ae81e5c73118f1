// The runners' input and delivery helpers at their boundaries: the options
// of an inline input, an input from the coordinator's artifact bridge or from
// inline base64 under the purpose's cap, and a result uploaded, inline, or a
// self-test's digest.
#include "app/Runners/media_runner_io.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/Networking/trusted_download.h"
#include "app/Runners/runner_case_test_support.h"
#include "app/Security/manifest_server_test_support.h"
#include "platform/crypto/sha256.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace media_runner_io_test {

namespace fs = std::filesystem;
using json::Json;

using testing::fileBytes;

// Leaves the input URI and the result PUT URL alone, so a test that wants either sets it on the
// returned copy.
TaskAssignment task(const std::string& id, std::optional<std::string> inlineJSON) {
  TaskAssignment t;
  t.id = id;
  t.type = "whisper_ane";
  t.inlineInputJSON = std::move(inlineJSON);
  return t;
}

// The top level wins over the inner object: "a" stays 1 although the payload says 2, while "b" has
// no rival and is lifted to 3.
TEST(MediaRunnerIOPayloadTest, InnerPayloadFillsOnlyMissingKeys) {
  const Json merged = MediaRunnerIO::payload(task("t", R"({"a": 1, "payload": {"a": 2, "b": 3}})"));
  EXPECT_EQ(merged["a"], 1);
  EXPECT_EQ(merged["b"], 3);
  EXPECT_EQ(merged["payload"], (Json{{"a", 2}, {"b", 3}}));
  // An array, a number, unreadable text and a bare string each have to give an empty object, not
  // an exception.
  for (const char* text : {"[1, 2]", "3", "{not json", "\"text\""})
    EXPECT_EQ(MediaRunnerIO::payload(task("t", std::string(text))), Json::object()) << text;
  EXPECT_EQ(MediaRunnerIO::payload(task("t", std::nullopt)), Json::object());
}

// Runs the helpers against a local HTTP server that records uploads and serves downloads, with
// scratch files kept under a temporary directory. Uploads go through the PUT route added in SetUp
// and downloads through downloads_, both on the base fixture's server_. Tests reach localFile
// through local(), which turns exceptions into text.
class MediaRunnerIOTest : public testing::ManifestServerFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because the route below is added to its server_.
    ManifestServerFixture::SetUp();
    server_.routePrefix("PUT", "/v1/artifacts/result-", [this](testing::ServerExchange& exchange) -> asio::awaitable<void> {
      std::string body = co_await exchange.readBody();
      {
        // The body is stored before the response goes out, so a test that has seen its upload
        // finish also finds it in uploads_. The lock guards against the handler running on another
        // thread than the test.
        std::lock_guard lock(mutex_);
        uploads_.push_back(std::move(body));
      }
      co_await exchange.respond(200, {}, R"({"ok":true,"result_uri":"bridge://result-1"})");
    });
    TrustedDownload::Options options;
    // The download test fetches from the fixture's own server, so the loopback names go on the
    // allowlist.
    options.devHostAllowlist = {"127.0.0.1", "localhost"};
    // The same root is handed to localFile in local(), so downloaded and inline files both land
    // under dir_.
    options.scratchRoot = scratch_;
    options.clock = exec::systemClock();
    download_ = std::make_shared<TrustedDownload>(std::move(options));
  }

  // Holds a file and an empty error on success, or no file and the exception's text on failure.
  struct Outcome {
    std::optional<fs::path> file;
    std::string error;
  };
  // Catching here lets accepted and refused inputs share one table of cases, with the error text
  // compared in both.
  Outcome local(TaskAssignment t, TrustedDownloadPurpose purpose, const std::string& key = "audio_b64") {
    try {
      return {await(MediaRunnerIO::localFile(std::move(t), purpose, key, "m4a", *download_, {}, scratch_)), ""};
    } catch (const std::exception& e) {
      return {std::nullopt, e.what()};
    }
  }
  std::string putURL() const { return server_.baseUrl() + "/v1/artifacts/result-1"; }

  testing::TempDir dir_{"media-runner-io"};
  // Built from dir_, so it has to stay declared after it: members are initialised in declaration
  // order.
  fs::path scratch_ = dir_.path() / "tasks";
  std::shared_ptr<TrustedDownload> download_;
  testing::DownloadRoutes downloads_{server_};
  std::mutex mutex_;
  std::vector<std::string> uploads_;
};

TEST_F(MediaRunnerIOTest, InlineInputIsDecodedUnderItsKeyAndCap) {
  // These 27 bytes encode to exactly 36 characters without padding, so the "=" added in a case
  // below is surplus and makes the text invalid.
  const std::string audio = "RIFF....WAVEfmt audio bytes";
  const std::string b64 = json::base64Encode(audio);
  std::string broken = b64;
  // Puts a line break and a space after the second group of four characters, as wrapped base64
  // would have.
  broken.insert(8, "\r\n ");
  struct Case {
    const char* name;
    Json input;
    std::string file;  // leaf name, or empty when it fails
    std::string error;
  };
  // The expected leaf name shows which field was used: "inline-audio_b64" for the caller's key,
  // "inline-input" for the fallback. "QQ=" is one "=" short of a full group of four, and its error
  // has to name the fallback key, not the caller's.
  const std::vector<Case> cases = {
      {"the caller's key", {{"audio_b64", b64}}, "inline-audio_b64.m4a", ""},
      {"inside the payload", {{"payload", {{"audio_b64", b64}}}}, "inline-audio_b64.m4a", ""},
      {"a number under the key falls back", {{"audio_b64", 5}, {"input_b64", b64}}, "inline-input.m4a", ""},
      {"a data URL keeps what follows its comma", {{"audio_b64", "data:audio/wav;base64," + b64}}, "inline-audio_b64.m4a", ""},
      {"line breaks and spaces are skipped", {{"audio_b64", broken}}, "inline-audio_b64.m4a", ""},
      {"broken padding", {{"audio_b64", b64 + "="}}, "", "Field 'audio_b64' is not valid base64"},
      {"broken padding under the fallback key", {{"input_b64", "QQ="}}, "", "Field 'input_b64' is not valid base64"},
      {"no input", {{"model", "x"}}, "", "input_rejected: No input found \u2014 provide input_uri or audio_b64"},
  };
  for (const Case& c : cases) {
    // All cases share the task "io-1", so accepted ones with the same leaf name write to the same
    // path again.
    const Outcome outcome = local(task("io-1", c.input.dump()), TrustedDownloadPurpose::audio);
    EXPECT_EQ(outcome.error, c.error) << c.name;
    if (c.file.empty()) continue;
    ASSERT_TRUE(outcome.file) << c.name;
    EXPECT_EQ(outcome.file->filename(), c.file) << c.name;
    EXPECT_EQ(fileBytes(*outcome.file), audio) << c.name;
    // Masking with perms::all leaves the permission bits alone, which must be exactly 0600.
    EXPECT_EQ(fs::status(*outcome.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(MediaRunnerIOTest, InlineCapIsTheDownloadCapOfThePurpose) {
  // Exactly 50 MiB, the largest accepted image. This text and the one a byte longer both encode to
  // 69,905,068 characters and differ in padding, so the encoded length alone cannot tell them
  // apart.
  const std::string exact(52'428'800, '\x7f');
  const Outcome accepted = local(task("io-2", Json{{"image_b64", json::base64Encode(exact)}}.dump()),
                                 TrustedDownloadPurpose::image, "image_b64");
  ASSERT_TRUE(accepted.file) << accepted.error;
  EXPECT_EQ(fs::file_size(*accepted.file), exact.size());
  // Frees the 50 MiB before the next case builds its own large input.
  fs::remove(*accepted.file);
  const Outcome refused = local(task("io-3", Json{{"image_b64", json::base64Encode(exact + "x")}}.dump()),
                                TrustedDownloadPurpose::image, "image_b64");
  EXPECT_EQ(refused.error, "Inline input exceeds 52428800 bytes");
  // A refused input must leave no file behind under its name.
  EXPECT_FALSE(fs::exists(scratch_ / "io-3" / "inline-image_b64.m4a"));
}

TEST_F(MediaRunnerIOTest, AnInputURIWinsOverInlineDataAndAnEmptyOneIsIgnored) {
  // The length is given because the text contains zero bytes; without it the string would end
  // after "RIFF$", five characters in.
  const std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt downloaded", 26);
  downloads_.serve("audio-1", testing::DownloadArtifact{200, {{"Content-Type", "audio/wav"}}, wav});
  // The inline bytes differ from the served ones, so the file's content shows which source was
  // used.
  TaskAssignment both = task("io-4", Json{{"audio_b64", json::base64Encode("inline")}}.dump());
  both.inputURI = server_.baseUrl() + testing::DownloadRoutes::path("audio-1");
  const Outcome downloaded = local(both, TrustedDownloadPurpose::audio);
  ASSERT_TRUE(downloaded.file) << downloaded.error;
  EXPECT_EQ(fileBytes(*downloaded.file), wav);

  // The same task with its URI emptied must fall back to the inline text instead of trying to
  // fetch "".
  both.inputURI = "";
  const Outcome inlined = local(both, TrustedDownloadPurpose::audio);
  ASSERT_TRUE(inlined.file) << inlined.error;
  EXPECT_EQ(fileBytes(*inlined.file), "inline");
}

TEST_F(MediaRunnerIOTest, BinaryIsInlineUpToTheCapThenSelfTestOrRefused) {
  const auto deliver = [&](std::size_t bytes, const std::string& id, std::optional<std::string> put = {}) {
    TaskAssignment t = task(id, std::nullopt);
    t.resultPutURL = std::move(put);
    return await(MediaRunnerIO::deliverBinary(std::string(bytes, 'r'), "application/octet-stream", t));
  };
  // 147,456 bytes are 49,152 groups of three, which give 196,608 characters, exactly the inline
  // cap. One byte more starts another group and gives 196,612.
  const MediaRunnerIO::Delivery atCap = deliver(147'456, "io-5");
  ASSERT_TRUE(std::holds_alternative<MediaRunnerIO::Inline>(atCap));
  EXPECT_EQ(std::get<MediaRunnerIO::Inline>(atCap).base64.size(), 196'608u);
  try {
    deliver(147'457, "io-6");
    ADD_FAILURE() << "delivered";
  } catch (const MediaRunnerIO::IOError& e) {
    EXPECT_EQ(e.kind(), MediaRunnerIO::IOError::Kind::resultTooLargeNoPutURL);
    EXPECT_STREQ(e.what(), "Result is 147457 bytes \u2014 exceeds the inline cap and the task carries no result_put_url");
  }
  // The size just refused is accepted here because the task ID begins with "selftest-".
  const MediaRunnerIO::Delivery selfTest = deliver(147'457, "selftest-io-7");
  ASSERT_TRUE(std::holds_alternative<MediaRunnerIO::SelfTest>(selfTest));
  EXPECT_EQ(std::get<MediaRunnerIO::SelfTest>(selfTest).bytes, 147'457u);
  EXPECT_EQ(std::get<MediaRunnerIO::SelfTest>(selfTest).sha256,
            crypto::toHex(crypto::Sha256::hash(std::string(147'457, 'r'))));
  // With a result URL the upload is chosen whatever the size, nothing included.
  const MediaRunnerIO::Delivery uploaded = deliver(0, "io-8", putURL());
  ASSERT_TRUE(std::holds_alternative<MediaRunnerIO::Uploaded>(uploaded));
  EXPECT_EQ(std::get<MediaRunnerIO::Uploaded>(uploaded).uri, "bridge://result-1");
  // One empty body is the whole record, so the zero-byte result was uploaded and the earlier
  // deliveries in this test sent nothing.
  std::lock_guard lock(mutex_);
  EXPECT_EQ(uploads_, std::vector<std::string>{""});
}

TEST_F(MediaRunnerIOTest, FilesAreReadOnlyWhenSmallAndNeverWhenNotRegular) {
  // Serves both as the scratch directory passed to deliverFile and, further down, as a path that
  // is not a regular file.
  const fs::path folder = dir_.path() / "out";
  fs::create_directories(folder);
  const auto write = [&](const std::string& name, std::size_t bytes) {
    std::ofstream(folder / name, std::ios::binary) << std::string(bytes, 'f');
    return folder / name;
  };
  const auto refusal = [&](const fs::path& file, const std::string& id, std::optional<std::string> put = {}) {
    TaskAssignment t = task(id, std::nullopt);
    t.resultPutURL = std::move(put);
    try {
      await(MediaRunnerIO::deliverFile(file, "video/mp4", t, folder));
      return std::string("delivered");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  const std::string tail = " bytes \u2014 exceeds the inline cap and the task carries no result_put_url";
  // 150,000 bytes are under the 196,608-byte limit for reading, but their base64 is 200,000
  // characters and does not fit inline. The next file is already over the reading limit; both
  // refusals report the file's size.
  EXPECT_EQ(refusal(write("a.bin", 150'000), "io-9"), "Result is 150000" + tail);
  EXPECT_EQ(refusal(write("b.bin", 200'000), "io-10"), "Result is 200000" + tail);
  // The PUT URL does not help: a directory is refused before the upload is considered, with a size
  // of 0.
  EXPECT_EQ(refusal(folder, "io-11", putURL()), "Result is 0" + tail);

  const fs::path large = write("c.bin", 200'000);
  const MediaRunnerIO::Delivery selfTest =
      await(MediaRunnerIO::deliverFile(large, "video/mp4", task("selftest-io-12", std::nullopt), folder));
  ASSERT_TRUE(std::holds_alternative<MediaRunnerIO::SelfTest>(selfTest));
  EXPECT_EQ(std::get<MediaRunnerIO::SelfTest>(selfTest).sha256, MediaRunnerIO::sha256(large));
  // Ties the file digest to a hash of the same bytes in memory; the comparison above alone would
  // pass if both were wrong alike.
  EXPECT_EQ(MediaRunnerIO::sha256(large), crypto::toHex(crypto::Sha256::hash(std::string(200'000, 'f'))));

  // The entry already there must survive, and neither "audio_b64" nor "result_uri" may appear for
  // a self-test.
  Json result = {{"image_b64", "kept"}};
  MediaRunnerIO::merge(selfTest, result, "audio_b64", "result_uri");
  EXPECT_EQ(result, (Json{{"image_b64", "kept"},
                          {"output_bytes", 200'000},
                          {"output_sha256", MediaRunnerIO::sha256(large)},
                          {"note", "selftest run \u2014 output not uploaded"}}));

  const MediaRunnerIO::Delivery small =
      await(MediaRunnerIO::deliverFile(write("d.bin", 10), "video/mp4", task("io-13", std::nullopt), folder));
  ASSERT_TRUE(std::holds_alternative<MediaRunnerIO::Inline>(small));
  EXPECT_EQ(std::get<MediaRunnerIO::Inline>(small).base64, json::base64Encode(std::string(10, 'f')));
}

}  // namespace media_runner_io_test
}  // namespace tolvane
