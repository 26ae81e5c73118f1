// The sealed formats against vectors made once by a second, independent
// implementation (testdata/sealed_known_answers.py, Python with Debian's
// python3-cryptography): a change of a format that the sealer and the service
// would both follow still fails here.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/Execution/sealed_artifact_cryptography.h"
#include "app/Execution/sealed_execution_manifest.h"
#include "app/Execution/sealed_task_key.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/p256.h"
#include "platform/exec/unix_milliseconds.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"
#include "test-support/envelope/envelope_signer.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_known_answer_test {

namespace fs = std::filesystem;
using Role = SealedArtifactCryptography::Role;

// Reads two digits per byte, so "0aff" becomes 0x0a, 0xff. A last unpaired digit is ignored, and
// std::stoi throws on a pair that does not start with a hex digit.
crypto::Bytes hex(const std::string& text) {
  crypto::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Gives the tests one shared, read-only set of vectors and small converters from its JSON to the
// types under test. Each test runs on its own fixture object and so has its own dir_.
class SealedFormatKnownAnswerTest : public ::testing::Test {
 protected:
  static const json::Json& vectors() {
    // A function-local static, so the file is read and parsed once, on first use. If it cannot be
    // opened, the text stays empty and parsing fails in the first test that asks.
    static const json::Json loaded = [] {
      std::ifstream in(SEALED_KNOWN_ANSWERS_PATH);
      std::stringstream text;
      text << in.rdbuf();
      return json::parse(text.str());
    }();
    return loaded;
  }
  static crypto::Bytes dek() { return hex(vectors().at("task_key").at("dek_hex")); }
  static SealedArtifactDescriptor descriptorOf(const json::Json& artifact) {
    return SealedArtifactDescriptor::fromJson(artifact.at("descriptor"));
  }
  static std::optional<std::int64_t> attemptOf(const json::Json& artifact) {
    // A null attempt in the vector means the artifact is bound to no attempt, and the context is
    // then built from an empty optional.
    return artifact.at("attempt").is_null() ? std::nullopt : std::optional(artifact.at("attempt").get<std::int64_t>());
  }
  // Any role other than "input" is taken as output, so a misspelt role in the vectors would show
  // up as a context mismatch.
  static Role roleOf(const json::Json& artifact) { return artifact.at("role") == "input" ? Role::input : Role::output; }

  // Decrypts a ciphertext through the file form, as the service does.
  crypto::Bytes decryptFile(const json::Json& artifact) {
    const fs::path file = dir_ / "ciphertext.bin";
    const crypto::Bytes bytes = hex(artifact.at("ciphertext_hex"));
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before it is opened for reading below.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const fs::path plain = SealedArtifactFileCryptography::decrypt(fd.get(), descriptorOf(artifact), dek(),
                                                                   artifact.at("task_id"), roleOf(artifact),
                                                                   attemptOf(artifact), dir_ / "plain");
    std::ifstream in(plain, std::ios::binary);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testing::TempDir dir_{"sealed-kat"};
};

TEST_F(SealedFormatKnownAnswerTest, TheTaskKeyEnvelopeOpensToTheVectorsKey) {
  const auto& vector = vectors().at("task_key");
  const auto& fields = vector.at("aad_fields");
  SealedTaskKeyAADFields aad{fields.at("task_id"),    fields.at("attempt"),
                             fields.at("workload_id"), fields.at("execution_policy_version"),
                             fields.at("executor_profile_id"), fields.at("recipient_key_id")};
  // Compared before unwrapping, so a change in the layout of the associated data is reported as
  // such and not just as an envelope that fails to open.
  EXPECT_EQ(aad.additionalAuthenticatedData(), hex(vector.at("aad_hex")));
  const auto executor = crypto::P256PrivateKey::fromRaw(hex(vectors().at("executor_private_key_hex")));
  const auto envelope = SealedTaskKeyEnvelope::fromJson(vector.at("envelope"));
  EXPECT_EQ(SealedTaskKeyUnwrapper::unwrap(envelope, aad, executor), dek());
  // The attempt is part of the associated data, so the same envelope and private key must fail
  // once it differs by one.
  aad.attempt += 1;
  EXPECT_THROW(SealedTaskKeyUnwrapper::unwrap(envelope, aad, executor), SealedTaskKeyUnwrapperError);
}

// Checks both directions for each vector: sealing the plaintext again must give the same
// ciphertext, and the vector's ciphertext must decrypt to the plaintext.
TEST_F(SealedFormatKnownAnswerTest, ArtifactsAreTheVectorsByteForByte) {
  for (const auto& artifact : vectors().at("artifacts")) {
    SCOPED_TRACE(artifact.at("name").get<std::string>());
    const std::string taskID = artifact.at("task_id");
    const auto descriptor = descriptorOf(artifact);
    const std::string context = SealedArtifactCryptography::artifactContext(taskID, roleOf(artifact), attemptOf(artifact));
    EXPECT_EQ(context, artifact.at("context"));
    // Built chunk by chunk from this side's key, nonces and associated data.
    const crypto::Bytes plaintext = hex(artifact.at("plaintext_hex"));
    const auto artifactID = SealedTaskKeyEnvelope::decodeBase64URL(descriptor.artifactIDB64, 16);
    const auto prefix = SealedTaskKeyEnvelope::decodeBase64URL(descriptor.noncePrefixB64, 8);
    crypto::AesGcm cipher(SealedArtifactCryptography::artifactKey(dek(), artifactID, context));
    const std::size_t chunk = static_cast<std::size_t>(descriptor.chunkBytes);
    // Rounds up, and an empty plaintext still makes one empty chunk. With 10 bytes and chunks of
    // 4, (10 + 3) / 4 gives 3 chunks of 4, 4 and 2 bytes.
    const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + chunk - 1) / chunk;
    crypto::Bytes built;
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::size_t begin = i * chunk;
      const crypto::ByteView piece(plaintext.data() + begin, std::min(chunk, plaintext.size() - begin));
      // The index goes into the nonce, because AES-GCM must not reuse one under the same key. The
      // associated data also carries the index and whether this is the last chunk, which ties each
      // chunk to its place and marks the end.
      const auto sealed = cipher.sealChunk(SealedArtifactCryptography::chunkNonce(prefix, i), piece,
                                           SealedArtifactCryptography::chunkAssociatedData(context, i, i + 1 == chunks));
      built.insert(built.end(), sealed.begin(), sealed.end());
    }
    EXPECT_EQ(built, hex(artifact.at("ciphertext_hex")));
    EXPECT_EQ(decryptFile(artifact), plaintext);
    // The in-memory form handles one chunk only, so longer artifacts are checked through the file
    // form alone.
    if (chunks == 1) {
      EXPECT_EQ(SealedArtifactCryptography::decryptSingleChunk(hex(artifact.at("ciphertext_hex")), descriptor, dek(),
                                                               taskID, roleOf(artifact), attemptOf(artifact)),
                plaintext);
    }
  }
}

TEST_F(SealedFormatKnownAnswerTest, AnArtifactCutAtAChunkBoundaryDoesNotOpen) {
  // Written as try and catch instead of EXPECT_THROW so that the error's case number can be
  // checked too. ADD_FAILURE does not end the test, so the check for leftovers below still runs.
  try {
    decryptFile(vectors().at("truncated_artifact"));
    ADD_FAILURE() << "a truncated artifact opened";
  } catch (const SealedArtifactCryptographyError& error) {
    EXPECT_EQ(error.caseNumber(), 1);
  }
  // Chunks before the cut may already have been decrypted when the fault is found, so their output
  // must be gone. The existence test comes first because fs::is_empty throws for a missing path.
  EXPECT_TRUE(!fs::exists(dir_ / "plain") || fs::is_empty(dir_ / "plain")) << "no plaintext left";
}

// Follows the whole chain: the signed envelope yields a manifest, the manifest yields the task
// key, and that key opens the input.
TEST_F(SealedFormatKnownAnswerTest, TheSignedManifestVerifiesAndLeadsToTheInput) {
  const auto& vector = vectors().at("manifest");
  const json::Json envelope = json::parse(vector.at("serialized_envelope").get<std::string>());
  const auto& sig = envelope.at("sig");
  EXPECT_EQ(crypto::toBytes(testing::EnvelopeSigner::signedMessage(testing::EnvelopeSigner::Domain::sealedExecution,
                                                                   envelope.at("type"), envelope.at("payload"),
                                                                   sig.at("signed_at").get<double>(), sig.at("nonce"))),
            hex(vector.at("signed_message_hex")));
  const auto routerKey = crypto::Ed25519PublicKey::fromRaw(hex(vector.at("router_public_key_hex")));
  const std::string kid = vector.at("router_kid");
  // Starts empty, so the vector's nonce has not been recorded before.
  Envelope::NonceCache nonces;
  // Verifies the serialized text exactly as stored, not a new dump of the parsed JSON. The time
  // comes from the vector, so the result does not depend on when the test runs, and the lookup
  // returns the key for the expected key ID only.
  const auto manifest = SealedExecutionManifestVerifier::verify(
      crypto::asBytes(vector.at("serialized_envelope").get<std::string>()), exec::wallTimeFromUnixMilliseconds(vector.at("now_ms").get<double>()), nonces,
      [&](const std::string& asked) { return asked == kid ? std::optional(routerKey) : std::nullopt; });
  const auto executor = crypto::P256PrivateKey::fromRaw(hex(vectors().at("executor_private_key_hex")));
  // The associated data is derived from the verified manifest here, not from the vector's separate
  // field list, so the manifest must carry matching values.
  const auto key = SealedTaskKeyUnwrapper::unwrap(manifest.taskKey, manifest.taskKeyAADFields(), executor);
  EXPECT_EQ(key, dek());
  // The first artifact has to be the input this manifest describes, so the order of entries in the
  // vectors file matters.
  const auto& input = vectors().at("artifacts").at(0);
  EXPECT_EQ(SealedArtifactCryptography::decryptSingleChunk(hex(input.at("ciphertext_hex")), manifest.input, key,
                                                           manifest.taskID, Role::input, std::nullopt),
            hex(input.at("plaintext_hex")));
}

}  // namespace sealed_known_answer_test
}  // namespace tolvane
