// executeMLXSpeech:reply: through the real service binary: the request's own
// checks, the signed manifest and the snapshot pin, each answered before any
// model is copied or loaded.
#include "compute-service/Handlers/mlx_speech_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/mlx_speech_contract.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/Handlers/handler_reply_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "packages/voxmere/kokoro_model_test_support.h"
#include "packages/voxmere/lexora/lexicon_test_support.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Gives each test its own signed model store and a request that differs only where the test
// changes it. dir_ refers into store_, so store_ has to stay declared first.
class MLXSpeechHandlerTest : public ::testing::Test {
 protected:
  testing::SpawnedServiceStore store_{"mlx-speech-service", "router-test-speech"};
  const testing::TempDir& dir_ = store_.dir();

  // Everything but the manifest is fixed here, so a case can spoil one thing at a time and know
  // which check answered.
  XPCMLXSpeechRequest request(std::string manifest) const {
    XPCMLXSpeechRequest r;
    r.taskID = "speech-task-1";
    r.signedManifestJSON = std::move(manifest);
    r.text = "Hello world.";
    r.voiceID = "af_heart";
    r.speed = 1.0;
    return r;
  }

  int errorCode(xpc::Connection& connection, const std::string& json, std::string* domain) const {
    return testing::computeServiceErrorCode(connection, "executeMLXSpeech:reply:", json, domain);
  }
};

TEST_F(MLXSpeechHandlerTest, RefusesBeforeLoadingAnythingButThePinnedSnapshot) {
  // A correctly signed manifest offering a Kokoro snapshot that is not the
  // pinned one: the store verifies it, the worker refuses it.
  const fs::path model = dir_ / "model";
  voxmere::testing::writeModelDirectory(model, voxmere::testing::tinyConfig());
  const json::Json entry = store_.addSnapshot(model, "KokoroMLX", "kokoro-82m-mlx", "kokoro_tts");
  const std::string signedManifest = store_.manifest(json::Json::array({entry}));

  // The manifest stays correctly signed, so the voice is the only thing wrong. Decoding already
  // refuses it, which is why its case expects malformedRequest and not an error of the speech
  // contract.
  XPCMLXSpeechRequest otherVoice = request(signedManifest);
  otherVoice.voiceID = "am_adam";
  const std::string speechDomain(errorDomain(XPCMLXSpeechContractError{}));
  const std::string storeDomain = "TolvaneComputeService.VerifiedModelStore.StoreError";
  // The domain is kept beside the code because error numbers are only distinct within one domain.
  // The cases follow the order of the checks: decoding, the manifest's signature, then the
  // snapshot pin.
  struct Case {
    const char* name;
    std::string json;
    std::string domain;
    int code;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{not json", std::string(kComputeServiceErrorDomain), static_cast<int>(ComputeServiceError::malformedRequest)},
      {"another voice", otherVoice.encode(), std::string(kComputeServiceErrorDomain),
       static_cast<int>(ComputeServiceError::malformedRequest)},
      {"unsigned manifest", request(R"({"payload":{"models":[]}})").encode(), storeDomain,
       static_cast<int>(VerifiedModelStore::StoreError::Kind::signedManifestRequired)},
      {"signed, not the pinned snapshot", request(signedManifest).encode(), speechDomain,
       static_cast<int>(XPCMLXSpeechContractError::invalidManifest)},
  };
  // c has to stay a reference into cases: the socket's number is the distance of its address from
  // the first element, so the third case gets cs-2.sock. A copy would make that subtraction
  // meaningless.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh process per job: a failed job ends its claim.
    xpc::ServiceActivator activator(dir_ / (std::string("cs-") + std::to_string(&c - cases.data()) + ".sock"),
                                    COMPUTE_SERVICE_PATH);
    auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
    std::string domain;
    // This call also fills domain, so the comparison of the domain has to come after it.
    EXPECT_EQ(errorCode(*connection, c.json, &domain), c.code);
    EXPECT_EQ(domain, c.domain);
  }
}

TEST_F(MLXSpeechHandlerTest, SpeaksIntoTheReplysFileFromTheInstalledLayout) {
  // Declared before the installed service that is given its folder, so it is destroyed after that
  // service.
  voxmere::lexora::testing::LexiconFixture lexicon;
  // The process id in the folder name keeps test runs going on at the same time out of each
  // other's installation.
  testing::InstalledSpeechService installed(fs::path(SPEECH_TEST_WORK_DIR) / ("installed-" + std::to_string(::getpid())),
                                            COMPUTE_SERVICE_PATH, lexicon.dir());
  const fs::path model = dir_ / "model";
  voxmere::testing::writeModelDirectory(model, voxmere::testing::tinyConfig());
  const json::Json entry = store_.addSnapshot(model, "KokoroMLX", "kokoro-82m-mlx", "kokoro_tts");
  const json::Json& supply = entry["supply"];
  // Pins the tiny snapshot by repo, revision and tree hash, joined with bars in that order;
  // without it the worker would refuse the model as in the test above. It is set before the
  // activator exists, so that the service process starts with it.
  files::testing::ScopedEnv pin("TOLVANE_TEST_SPEECH_PIN", supply["repo"].get<std::string>() + "|" +
                                                               supply["revision"].get<std::string>() + "|" +
                                                               supply["tree_sha256"].get<std::string>());
  const XPCMLXSpeechRequest speak = request(store_.manifest(json::Json::array({entry})));

  xpc::ServiceActivator activator(dir_ / "cs.sock", installed.executable());
  auto connection = testing::openComputeService(activator, installed.executable().string());
  auto reply = connection->call("executeMLXSpeech:reply:", testing::requestMessage(speak.encode()));
  // A fatal check, since get() on a reply that never came would block the test without limit. An
  // error reply counts as ready and is thrown by get().
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(240)), std::future_status::ready);
  xpc::Message answer = reply.get();
  ASSERT_EQ(answer.blobs.size(), 1u);
  const auto response = testing::replyRecord<XPCMLXSpeechResponse>(answer);
  EXPECT_NO_THROW(response.validate());
  EXPECT_EQ(response.taskID, "speech-task-1");
  // "Hello world." is 5 letters, a space, 5 letters and a full stop: 12 characters.
  EXPECT_EQ(response.characters, 12);
  // The process is new, so no synthesizer can be resident yet; the field must be present and
  // false, as an absent value would not compare equal.
  EXPECT_EQ(response.residentHit, std::optional<bool>(false));

  // The audio arrives as the reply's file, never inside the message. (The
  // resident hit of a next job is checked in SystemMLXSpeechWorkerTest: on a
  // loaded machine a memory-pressure event may end residency, and retire an
  // idle process, between two jobs.)
  ASSERT_EQ(answer.fds.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::fstat(answer.fds[0].get(), &info), 0);
  EXPECT_EQ(info.st_size, response.outputBytes);
  // Twelve bytes cover the start of a WAV file: "RIFF" at 0 to 3, a length at 4 to 7 that is not
  // compared, and "WAVE" at 8 to 11. pread names its offset, so the descriptor's own position does
  // not matter.
  std::string header(12, '\0');
  ASSERT_EQ(::pread(answer.fds[0].get(), header.data(), header.size(), 0), 12);
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  EXPECT_EQ(header.substr(8, 4), "WAVE");
}

}  // namespace
}  // namespace tolvane
