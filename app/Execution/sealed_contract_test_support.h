// A coordinator and an executor for tests of the sealed kinds: seals inputs,
// signs manifests, verifies, unwraps and decrypts the way the handler does,
// and opens outputs the way the coordinator would.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/sealed_artifact_cryptography.h"
#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_execution_manifest.h"
#include "platform/crypto/random.h"
#include "platform/exec/unix_milliseconds.h"
#include "platform/json/base64.h"
#include "platform/posix/unique_fd.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {

// One fixed moment in milliseconds since 1970, used both to stamp manifests and envelopes and as
// the verifier's present time, so results never depend on the machine's clock.
inline constexpr double kNow = 1.8e12;

// What crosses the service boundary: the error's domain and case number;
// kPassed when nothing was raised.
using Failure = std::pair<std::string, int>;
inline const Failure kPassed{"", -1};
// Runs the action and reduces its outcome to a comparable pair. Only a ContractError is
// translated; another exception type escapes to the test framework and fails the test instead of
// looking like a refusal.
inline Failure failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const contracts::ContractError& e) {
    return {e.domain(), e.code()};
  }
  return kPassed;
}

// The request of one sealed kind, for the shared table of key sets and byte
// caps at the boundary and one past it. ciphertextMax 0: a file-input kind.
struct SealedRequestKind {
  // The error domain that every refusal of this kind must carry; the table expects it together
  // with case number 0.
  const char* domain;
  std::function<void(std::string_view)> decode;
  bool model;
  // Both bounds count ciphertext bytes before base64. An inline kind needs a minimum of at least
  // 1, because the table also asks for one byte less than the minimum and the unsigned subtraction
  // would wrap at zero.
  std::size_t ciphertextMin = 0, ciphertextMax = 0;
  std::size_t requestMaxBytes = 0;  // 0: no cap on the whole request
};

// Encodes n filler bytes, so n is the decoded size that the caps refer to, not the length of the
// text. For n = 1 the result is "bQ==", and for n = 0 nothing is encoded.
inline std::string base64Of(std::size_t n) { return json::base64Encode(crypto::asBytes(std::string(n, 'm'))); }

// Builds a request with exactly the keys the kind takes: a model or ciphertext size is ignored
// when the kind has no such field. The extra key is set last with an empty string, so it should
// name a key that is not already there.
inline std::string sealedRequestJSON(const SealedRequestKind& kind, std::size_t manifest, std::size_t model,
                                     std::size_t ciphertext, const char* extraKey = nullptr) {
  json::Json j = json::Json::object();
  j["signed_manifest_json"] = base64Of(manifest);
  if (kind.model) j["signed_model_manifest_json"] = base64Of(model);
  if (kind.ciphertextMax != 0) j["input_ciphertext"] = base64Of(ciphertext);
  if (extraKey) j[extraKey] = "";
  return json::dump(j);
}

// Starts from the smallest request the kind accepts and breaks one rule at a time. Each refusal
// must be the same malformed error, so a check that fires under another case number fails the
// table too.
inline void expectRequestKeySetsAndCaps(const SealedRequestKind& kind) {
  SCOPED_TRACE(kind.domain);
  const Failure malformed{kind.domain, 0};
  auto outcome = [&](const std::string& data) { return failureOf([&] { kind.decode(data); }); };
  const bool inlineInput = kind.ciphertextMax != 0;
  const std::size_t c = kind.ciphertextMin;
  EXPECT_EQ(outcome(sealedRequestJSON(kind, 1, 1, c)), kPassed);
  if (kind.requestMaxBytes == 0) {
    // Without a cap on the whole request, every part may be at its own largest size at once.
    EXPECT_EQ(outcome(sealedRequestJSON(kind, 65'536, 2'097'152, kind.ciphertextMax)), kPassed);
  } else {
    // The whole request at its cap (padded with white space), and one past it.
    const std::string small = sealedRequestJSON(kind, 1, 1, c);
    // Leading spaces raise the size without changing the JSON value. With a cap of 1,000 and a
    // small request of 100 bytes, 900 spaces reach exactly 1,000 and 901 go one past it. The small
    // request must not exceed the cap, or the unsigned count would wrap.
    EXPECT_EQ(outcome(std::string(kind.requestMaxBytes - small.size(), ' ') + small), kPassed);
    EXPECT_EQ(outcome(std::string(kind.requestMaxBytes + 1 - small.size(), ' ') + small), malformed);
  }
  EXPECT_EQ(outcome(sealedRequestJSON(kind, 65'537, 1, c)), malformed);
  EXPECT_EQ(outcome(sealedRequestJSON(kind, 0, 1, c)), malformed);
  if (inlineInput) {
    EXPECT_EQ(outcome(sealedRequestJSON(kind, 1, 1, kind.ciphertextMax + 1)), malformed);
    EXPECT_EQ(outcome(sealedRequestJSON(kind, 1, 1, c - 1)), malformed);
    json::Json missing = json::parse(sealedRequestJSON(kind, 1, 1, c));
    missing.erase("input_ciphertext");
    EXPECT_EQ(outcome(json::dump(missing)), malformed);
  } else {
    // A file-input kind has no inline ciphertext, so the key that other kinds require must be
    // refused here as unknown.
    EXPECT_EQ(outcome(sealedRequestJSON(kind, 1, 1, c, "input_ciphertext")), malformed);
  }
  if (kind.model) {
    EXPECT_EQ(outcome(sealedRequestJSON(kind, 1, 2'097'153, c)), malformed);
    EXPECT_EQ(outcome(sealedRequestJSON(kind, 1, 0, c)), malformed);
    json::Json missing = json::parse(sealedRequestJSON(kind, 1, 1, c));
    missing.erase("signed_model_manifest_json");
    EXPECT_EQ(outcome(json::dump(missing)), malformed);
  }
  EXPECT_EQ(outcome(sealedRequestJSON(kind, 1, 1, c, "signed_model_manifest_json_extra")), malformed);
  // A model kind is tried with a foreign key. A kind without a model is tried with the model key
  // itself, which must be refused rather than ignored.
  EXPECT_EQ(outcome(kind.model ? sealedRequestJSON(kind, 1, 1, c, "task_id")
                               : sealedRequestJSON(kind, 1, 1, c, "signed_model_manifest_json")),
            malformed);
  json::Json badBase64 = json::parse(sealedRequestJSON(kind, 1, 1, c));
  // Differs from the accepted "bQ==" only in its padding, so the refusal can come from nothing
  // else.
  badBase64["signed_manifest_json"] = "bQ";  // unpadded
  EXPECT_EQ(outcome(json::dump(badBase64)), malformed);
  EXPECT_EQ(outcome("[]"), malformed);
  // The repeated key has the same valid value both times. For a kind whose only key is the
  // manifest, the repetition is the sole defect, so a parser that quietly kept one of the two
  // would be noticed.
  EXPECT_EQ(outcome(R"({"signed_manifest_json":"bQ==","signed_manifest_json":"bQ=="})"), malformed);
}

// A container with one payload, as the coordinator writes it.
inline std::string onePayloadBundle(std::string_view magic, const std::string& header, const std::string& payload) {
  const std::string_view payloads[] = {payload};
  return sealed::packInputBundle(magic, header, payloads);
}

// Holds both ends of one sealed exchange: the executor's private key, a sealer built on its public
// half, and the data key they share. A typical test calls seal, then verify, then decrypt, and
// finally sealAndOpen with the verified manifest.
class SealedJobFixture : public ::testing::Test {
 protected:
  // Must stay declared before the sealer, which reads its public key while the members are being
  // initialised in declaration order.
  crypto::P256PrivateKey executor_ = crypto::P256PrivateKey::generate();
  TestSealer sealer_{executor_.publicKey()};
  crypto::Bytes dek_ = crypto::randomBytes(32);
  Envelope::KeyResolver resolver_;
  // Gives each sealed envelope its own nonce, so two jobs sealed in one test are not taken for a
  // replay of each other.
  int nonce_ = 0;
  int files_ = 0;
  TempDir dir_{"sealed-job"};
  int directories_ = 0;

  // A new file of `bytes` in the fixture's directory.
  std::filesystem::path write(const std::string& bytes) { return writeFile(dir_.path(), bytes); }
  // A new empty directory inside the fixture's directory.
  std::filesystem::path freshDirectory() {
    const std::filesystem::path path = dir_ / ("dir-" + std::to_string(directories_++));
    std::filesystem::create_directory(path);
    return path;
  }

  // A new file of `bytes` in `directory`.
  std::filesystem::path writeFile(const std::filesystem::path& directory, const std::string& bytes) {
    const std::filesystem::path path = directory / ("file-" + std::to_string(files_++));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  void SetUp() override {
    const crypto::Bytes key = sealer_.signer().publicKeyRaw();
    const std::string kid = sealer_.signer().kid();
    // Captures copies of the key and its id, and answers nullopt for an id other than the
    // sealer's, so an envelope naming another signer finds no key.
    resolver_ = [key, kid](const std::string& asked) -> std::optional<crypto::Ed25519PublicKey> {
      if (asked != kid) return std::nullopt;
      return crypto::Ed25519PublicKey::fromRaw(key);
    };
  }

  struct Sealed {
    std::string signedManifest;
    std::string ciphertext;
    SealedExecutionManifest manifest;  // as signed
  };
  // Encrypts first, because the descriptor obtained from the encryption has to go into the
  // manifest that is then signed.
  Sealed seal(const std::string& taskID, const std::string& workload, const std::string& plaintext,
              std::int64_t chunk, const std::function<void(SealedExecutionManifest&)>& edit) {
    SealedArtifactDescriptor input;
    const crypto::Bytes ciphertext =
        encryptChunked(crypto::asBytes(plaintext), dek_, taskID, SealedArtifactCryptography::Role::input, std::nullopt, chunk, input);
    SealedExecutionManifest m = sealer_.manifest(taskID, workload, dek_, input, kNow);
    // The edit runs before signing, so a changed field still carries a valid signature and the
    // test reaches the rule behind it.
    edit(m);
    const std::string envelope = sealer_.signer()
                                     .sign("sealed-execution", m.toJson(),
                                           EnvelopeSigner::Domain::sealedExecution, kNow,
                                           "nonce-" + std::to_string(nonce_++))
                                     .dump();
    return {envelope, std::string(ciphertext.begin(), ciphertext.end()), m};
  }
  // Uses a new nonce cache and no ledger on each call, so the same signed manifest can be verified
  // repeatedly.
  SealedExecutionManifest verify(const std::string& signedManifest) {
    Envelope::NonceCache cache;
    return SealedExecutionManifestVerifier::verify(crypto::asBytes(signedManifest), exec::wallTimeFromUnixMilliseconds(kNow),
                                                   cache, resolver_);
  }
  std::string decrypt(const SealedExecutionManifest& m, const std::string& ciphertext) {
    // Takes the data key out of the manifest instead of using the fixture's copy, so the key
    // wrapping and its bound fields are exercised as well.
    const crypto::Bytes dek = SealedTaskKeyUnwrapper::unwrap(m.taskKey, m.taskKeyAADFields(), executor_);
    const crypto::Bytes plain =
        SealedArtifactCryptography::decryptSingleChunk(crypto::asBytes(ciphertext), m.input, dek, m.taskID, SealedArtifactCryptography::Role::input,
                                                       std::nullopt);
    return std::string(plain.begin(), plain.end());
  }
  // Seals `result` as the handler does and opens it as the coordinator would.
  std::string sealAndOpen(const SealedExecutionManifest& m, const std::string& result, std::int64_t kindMaximum) {
    // The smaller of the two limits applies: a manifest allowing 4,096 bytes with a kind maximum
    // of 1,024 gives 1,024. Output is bound to the attempt, unlike input, which is sealed with no
    // attempt.
    const auto out = SealedArtifactCryptography::encryptSingleChunk(
        crypto::asBytes(result), std::min(m.output.maximumCiphertextBytes, kindMaximum), m.output.chunkBytes, dek_,
        m.taskID, SealedArtifactCryptography::Role::output, m.attempt);
    const crypto::Bytes opened = sealer_.decryptOutput(out.bytes, out.descriptor, dek_, m.taskID, m.attempt);
    return std::string(opened.begin(), opened.end());
  }

  // The file forms: the ciphertext written to a file and decrypted into a
  // private plaintext file in `directory`, and a result file sealed and opened.
  std::filesystem::path decryptFile(const SealedExecutionManifest& m, const std::string& ciphertext,
                                    const std::filesystem::path& directory) {
    // The name is fixed, so a second call with the same directory overwrites the earlier
    // ciphertext.
    const std::filesystem::path cipherPath = directory / "input.cipher";
    std::ofstream(cipherPath, std::ios::binary) << ciphertext;
    const posix::UniqueFd fd(::open(cipherPath.c_str(), O_RDONLY | O_CLOEXEC));
    const crypto::Bytes dek = SealedTaskKeyUnwrapper::unwrap(m.taskKey, m.taskKeyAADFields(), executor_);
    return SealedArtifactFileCryptography::decrypt(fd.get(), m.input, dek, m.taskID,
                                                   SealedArtifactCryptography::Role::input, std::nullopt, directory);
  }
  std::string sealFileAndOpen(const SealedExecutionManifest& m, const std::filesystem::path& result,
                              const std::filesystem::path& directory) {
    const posix::UniqueFd fd(::open(result.c_str(), O_RDONLY | O_CLOEXEC));
    // Only the manifest's own limit applies in the file form; there is no kind maximum to combine
    // it with.
    const auto sealed = SealedArtifactFileCryptography::encrypt(fd.get(), m.output.maximumCiphertextBytes,
                                                                m.output.chunkBytes, dek_, m.taskID,
                                                                SealedArtifactCryptography::Role::output, m.attempt,
                                                                directory);
    std::ifstream in(sealed.url, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const crypto::Bytes opened = sealer_.decryptOutput(crypto::asBytes(bytes), sealed.descriptor, dek_, m.taskID,
                                                       m.attempt);
    return std::string(opened.begin(), opened.end());
  }
};

}  // namespace tolvane::testing
