// Chat through the real service binary: a signed model manifest, a tiny chat
// model in the spawned service's verified model store, plain chat, a chat row
// and sealed chat opened the way the coordinator opens it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/Execution/chat_contract.h"
#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "platform/crypto/p256.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Any measured model id will do: it only chooses the memory profile the
// service admits the tiny model under.
constexpr const char* kModelID = "phi-4-mini";

// Fixture that gives each test its own model store, with one tiny model in it, and its own service
// socket. SetUp fills model_, and manifest() and chat() read it, so both are usable only from a
// test body onwards.
class MLXLLMHandlerTest : public ::testing::Test {
 protected:
  // Declared before activator_, whose socket path comes from store_.dir(). Members are destroyed
  // in reverse order, so the activator goes before the store does.
  testing::SpawnedServiceStore store_{"mlx-llm-service", "router-test-chat"};
  json::Json model_;
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};

  void SetUp() override {
    const fs::path model = store_.dir() / "model";
    // The pieces are joined as they stand, so the space that opens the second one is what makes
    // the expected answer "Hello there.".
    lm::testing::writeChainModel(model.string(), {.pieces = {"Hello", " there."}});
    // The id recorded here has to equal the modelID that chat() sends, or the manifest would not
    // list the requested model.
    model_ = store_.addSnapshot(model, "mlx", kModelID, "mlx_llm");
  }

  std::string manifest() const { return store_.manifest(json::Json::array({model_})); }

  XPCMLXLLMRequest chat(const std::string& taskID) const {
    XPCMLXLLMRequest r;
    r.taskID = taskID;
    r.modelID = kModelID;
    r.signedManifestJSON = manifest();
    r.payloadJSON = R"({"messages":[{"role":"user","content":"Hi"}],"temperature":0})";
    return r;
  }

  std::shared_ptr<xpc::Connection> open() { return testing::openComputeService(activator_, COMPUTE_SERVICE_PATH); }

  // Works on the plain result and on the opened sealed one, as both have the same shape. If the
  // content is missing or not a string, get throws and the test fails.
  static std::string contentOf(const std::string& resultDocument) {
    return nlohmann::json::parse(resultDocument)["choices"][0]["message"]["content"].get<std::string>();
  }
};

TEST_F(MLXLLMHandlerTest, PlainChatAndAChatRowThroughTheService) {
  auto connection = open();
  const XPCMLXLLMRequest first = chat("chat-task-1");
  const auto a = XPCMLXLLMResponse::fromJson(
      json::parse(testing::callComputeService(*connection, "executeMLXLLM:reply:", first.encode())));
  EXPECT_EQ(contentOf(a.inlineResultJSON), "Hello there.");
  ASSERT_TRUE(a.timings);
  // This is the first job the fixture sends, so no earlier one can have left the model loaded.
  EXPECT_FALSE(a.timings->residentHit);
  // The walk is recursive because a model copy may lie inside a scratch directory rather than
  // directly under the store. It runs once the reply is in, so the copy has to be gone by then.
  for (const auto& entry : fs::recursive_directory_iterator(store_.dir().path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tv-xpc-model-")) << "private model copy left behind";

  // The same process takes the next connection: a row of a batch of its own.
  const int pid = activator_.ensureRunning();
  connection.reset();
  auto rowConnection = open();
  XPCMLXLLMRequest row = chat("chat-row-1");
  row.batchGroup = "public";
  // A batch with room would admit the next connection provisionally, as a
  // row only: the plain requests below wait for it to end instead.
  row.batchMaxRows = 1;
  const auto b = XPCMLXLLMResponse::fromJson(
      json::parse(testing::callComputeService(*rowConnection, "executeMLXLLM:reply:", row.encode())));
  // An unchanged pid shows that the row was served without a new process being started.
  EXPECT_EQ(activator_.ensureRunning(), pid);
  EXPECT_EQ(contentOf(b.inlineResultJSON), "Hello there.");
  ASSERT_TRUE(b.timings);
  // The field is optional, and an empty optional is unequal to 1, so this also checks that the
  // count was reported.
  EXPECT_EQ(b.timings->batchRowsMax, 1);
  rowConnection.reset();

  // The contract's own errors, and a manifest that does not list the model.
  auto refused = open();
  std::string domain;
  XPCMLXLLMRequest unlisted = chat("chat-task-2");
  // Still signed by the store, with only the model list empty, so the refusal comes from the
  // missing entry.
  unlisted.signedManifestJSON = store_.manifest(json::Json::array());
  EXPECT_EQ(testing::computeServiceErrorCode(*refused, "executeMLXLLM:reply:", unlisted.encode(), &domain), 3);
  EXPECT_EQ(domain, "TolvaneComputeService.VerifiedModelStore.StoreError");
  refused.reset();
  auto invalid = open();
  XPCMLXLLMRequest badID = chat("chat-task-3");
  // The space makes the id malformed while the manifest stays good. The error domain tells this
  // contract refusal from the store's refusal above.
  badID.modelID = "a b";
  EXPECT_EQ(testing::computeServiceErrorCode(*invalid, "executeMLXLLM:reply:", badID.encode(), &domain),
            static_cast<int>(XPCMLXLLMContractError::invalidModelID));
  EXPECT_EQ(domain, "XPCMLXLLMContractError");
}

TEST_F(MLXLLMHandlerTest, SealedChatOnlyTheCoordinatorOpens) {
  auto keyConnection = open();
  const auto registration = SealedExecutorKeyRegistration::fromJson(
      json::parse(testing::callComputeService(*keyConnection, "sealedExecutorKeyRegistration:", "")));
  keyConnection.reset();
  const testing::TestSealer sealer(
      crypto::P256PublicKey::fromX963(json::base64UrlDecode(registration.publicKeyX963B64).value()), "executor-key-1",
      store_.signer());

  // One key serves the whole round trip: it encrypts the input, goes into the execution manifest
  // and opens the output. The task id is likewise shared by all three steps.
  const crypto::Bytes dek = crypto::randomBytes(32);
  const std::string taskID = "sealed-chat-1";
  // The model id is pasted in without JSON escaping, so kModelID must hold no quotes or
  // backslashes.
  const std::string plaintext = std::string(R"({"model_id":")") + kModelID +
                                R"(","payload":{"messages":[{"role":"user","content":"Hi"}],"temperature":0}})";
  const auto input = sealer.encryptInput(crypto::asBytes(plaintext), dek, taskID, 4'194'304);
  SealedExecutionManifest manifest =
      sealer.manifest(taskID, "mlx_llm", dek, input.descriptor, testing::EnvelopeSigner::nowMs());
  // These fields must be set before sign() below, which takes the manifest's JSON as it is at that
  // moment; a later change would not be in the signed text.
  manifest.modelID = kModelID;
  manifest.requiredTransport = "verified_model_store";
  // The first size is the second plus 16: 4,194,304 + 16 = 4,194,320.
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304};
  SealedXPCMLXLLMRequest request;
  request.signedManifestJSON = sealer.sign(manifest.toJson());
  // The local variable manifest hides the fixture's method of that name, hence this->.
  request.signedModelManifestJSON = this->manifest();
  // Built from iterators so that zero bytes in the ciphertext are kept.
  request.inputCiphertext = std::string(input.bytes.begin(), input.bytes.end());

  auto connection = open();
  const std::string reply = testing::callComputeService(*connection, "executeSealedMLXLLM:reply:", request.encode());
  const auto response = SealedXPCMLXLLMResponse::fromJson(json::parse(reply));
  EXPECT_EQ(response.engineUsed, "mlx_llm:sealed_xpc_v1");
  // Searches the raw reply as a whole, so the model's first piece may not show up in any field.
  EXPECT_EQ(reply.find("Hello"), std::string::npos) << "no plaintext in the reply";
  const auto opened = sealer.decryptOutput(crypto::asBytes(response.outputCiphertext), response.outputDescriptor, dek,
                                           taskID, manifest.attempt);
  EXPECT_EQ(contentOf(std::string(opened.begin(), opened.end())), "Hello there.");
}

}  // namespace
}  // namespace tolvane
