// Sentence embeddings through the real sandboxed service binary, plain and
// sealed, with a small word-vector file handed over in the environment.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Execution/sentence_embedding_contract.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "platform/crypto/random.h"
#include "platform/crypto/p256.h"
#include "platform/files/scoped_env.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_socket.h"
#include "test-support/envelope/envelope_signer.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Writes the header "2 2" (words, then dimension) and one record per word: the word, a space, its
// raw floats and a newline. The two vectors lie on different axes, so their mean is (1.5, 2) with
// length 2.5, which scales to the exact pair (0.6, 0.8).
void writeTwoWordVectors(const fs::path& path) {
  std::string bytes = "2 2\n";
  for (const auto& [word, a, b] : {std::tuple{"hello", 3.0f, 0.0f}, std::tuple{"world", 0.0f, 4.0f}}) {
    bytes += std::string(word) + " ";
    for (float v : {a, b}) {
      const auto bits = std::bit_cast<std::uint32_t>(v);
      // Shifting puts the lowest byte first whatever the host's byte order: 3.0f has the bits
      // 0x40400000 and is written as 00 00 40 40.
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    bytes += "\n";
  }
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

xpc::Message message(const std::string& json) {
  xpc::Message m;
  m.blobs.emplace_back(json.begin(), json.end());
  return m;
}

// An answer without blobs gives an empty string instead of reading the first element of an empty
// list.
std::string text(const xpc::Message& m) { return m.blobs.empty() ? "" : std::string(m.blobs[0].begin(), m.blobs[0].end()); }

class SentenceEmbeddingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { writeTwoWordVectors(dir_ / "en.bin"); }

  std::shared_ptr<xpc::Connection> open() {
    return xpc::Connection::openClient(activator_.connect(), computeServiceMethodTableHash(),
                                       xpc::PeerRequirement::sameUser(COMPUTE_SERVICE_PATH));
  }

  // Declaration order matters here: `dir_` must exist before the entries that name paths in it,
  // and `signer_` before the entry that holds its key. The activator comes last, so the
  // environment is in place before it is built and outlives it on teardown.
  testing::TempDir dir_{"sentence-embedding-service"};
  files::testing::ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  files::testing::ScopedEnv state_{"XDG_STATE_HOME", (dir_ / "state").string()};
  files::testing::ScopedEnv vectors_{"TOLVANE_TEST_WORD_VECTORS", (dir_ / "en.bin").string()};
  testing::EnvelopeSigner signer_{"router-test-sentence-embed"};
  files::testing::ScopedEnv keys_{"TOLVANE_TEST_ROUTER_KEYS", signer_.routerKeyEnvironmentEntry()};
  xpc::ServiceActivator activator_{dir_ / "cs.sock", COMPUTE_SERVICE_PATH};
};

// Sends one plain job and one sealed job to the same service binary, each call on a connection of
// its own. The expected vectors are worked out by hand from the two-word file.
TEST_F(SentenceEmbeddingServiceTest, PlainAndSealedJobsThroughTheService) {
  const XPCEmbeddingRequest plain{"embed-service-1", {"Hello, World!"}};
  const auto answer = open()->call("executeEmbedding:reply:", message(plain.encode())).get();
  const auto response = XPCEmbeddingResponse::fromJson(json::parse(text(answer)));
  EXPECT_NO_THROW(response.validate(plain));
  EXPECT_EQ(response.engineUsed, "coreml_embed:natural_language");
  EXPECT_EQ(json::parse(response.inlineResultJSON)["data"][0]["embedding"], json::parse("[0.6,0.8]"));

  // The service's public key has to be fetched first, because the sealer is built from it and
  // everything sealed below depends on it.
  const auto keyAnswer = open()->call("sealedExecutorKeyRegistration:").get();
  const auto registration = SealedExecutorKeyRegistration::fromJson(json::parse(text(keyAnswer)));
  const testing::TestSealer sealer(
      crypto::P256PublicKey::fromX963(json::base64UrlDecode(registration.publicKeyX963B64).value()), "executor-key-1",
      signer_);
  const auto dek = crypto::randomBytes(32);
  const std::string taskID = "sealed-embed-service-1";
  // Here the sealed input is a bare JSON array of texts.
  const auto input = sealer.encryptInput(crypto::asBytes(std::string(R"(["world hello", "hello"])")), dek, taskID,
                                         1'048'576);
  auto manifest = sealer.manifest(taskID, "coreml_embed", dek, input.descriptor, testing::EnvelopeSigner::nowMs());
  manifest.requiredTransport = "memory_messages";
  // The first size is the second plus 16 bytes: 16,777,216 + 16 = 16,777,232.
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 16'777'232, 16'777'216};
  SealedXPCEmbeddingRequest request;
  request.signedManifestJSON = sealer.sign(manifest.toJson());
  request.inputCiphertext.assign(input.bytes.begin(), input.bytes.end());
  const auto sealedAnswer = open()->call("executeSealedEmbedding:reply:", message(request.encode())).get();
  const auto sealedResponse = SealedXPCEmbeddingResponse::fromJson(json::parse(text(sealedAnswer)));
  EXPECT_EQ(sealedResponse.engineUsed, "coreml_embed:sealed_xpc_v1");
  // Two tokens from "world hello" and one from "hello".
  EXPECT_EQ(sealedResponse.tokenCount, 3);
  const auto opened = sealer.decryptOutput(crypto::asBytes(sealedResponse.outputCiphertext),
                                           sealedResponse.outputDescriptor, dek, taskID, manifest.attempt);
  const auto document = json::parse(std::string(opened.begin(), opened.end()));
  // The words are averaged, so "world hello" gives the same vector as "Hello, World!" in the plain
  // job.
  EXPECT_EQ(document["data"][0]["embedding"], json::parse("[0.6,0.8]"));
  // A single word keeps its direction: (3, 0) divided by its length 3 is (1, 0).
  EXPECT_EQ(document["data"][1]["embedding"], json::parse("[1.0,0.0]"));
}

}  // namespace
}  // namespace tolvane
