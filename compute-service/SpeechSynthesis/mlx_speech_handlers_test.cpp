// executeMLXSpeech:reply: through the real service binary: the request's own
// checks, the signed manifest and the snapshot pin, each answered before any
// model is copied or loaded.
#include "compute-service/SpeechSynthesis/mlx_speech_handlers.h"

#include <gtest/gtest.h>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/mlx_speech_contract.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/spawned_service_test_support.h"
#include "packages/voxmere/kokoro_test_model.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

class MLXSpeechHandlerTest : public ::testing::Test {
 protected:
  testing::SpawnedServiceStore store_{"mlx-speech-service", "router-test-speech"};
  const testing::TempDir& dir_ = store_.dir();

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

  XPCMLXSpeechRequest otherVoice = request(signedManifest);
  otherVoice.voiceID = "am_adam";
  const std::string speechDomain(errorDomain(XPCMLXSpeechContractError{}));
  const std::string storeDomain = "TolvaneComputeService.VerifiedModelStore.StoreError";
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh process per job: a failed job ends its claim.
    xpc::ServiceActivator activator(dir_ / (std::string("cs-") + std::to_string(&c - cases.data()) + ".sock"),
                                    COMPUTE_SERVICE_PATH);
    auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
    std::string domain;
    EXPECT_EQ(errorCode(*connection, c.json, &domain), c.code);
    EXPECT_EQ(domain, c.domain);
  }
}

}  // namespace
}  // namespace tolvane
