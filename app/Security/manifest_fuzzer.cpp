// Fuzzes the signed model manifest as a job reads it: the envelope and the
// snapshot and artifact descriptors of a model in it. Each input is read as
// it arrives (its signature then fails unless it is a seed's), then, when it
// is a JSON object, taken as the payload, signed with a key the fuzzer
// trusts as a router key, and read again, so the descriptor readers behind
// the signature check see the fuzzed payloads too. Only StoreError may come
// out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/Security/verified_model_store.h"
#include "platform/exec/unix_milliseconds.h"
#include "test-support/envelope/envelope_signer.h"

using namespace tolvane;

namespace {

constexpr double kNowMs = 1.8e12;

const testing::EnvelopeSigner& signer() {
  static const testing::EnvelopeSigner instance = [] {
    testing::EnvelopeSigner made("fuzz-manifest", crypto::Ed25519PrivateKey::fromRaw(crypto::Bytes(32, 9)));
    made.trustAsRouterKey();
    return made;
  }();
  return instance;
}

void readDescriptors(crypto::ByteView manifest) {
  const exec::WallTime now = exec::wallTimeFromUnixMilliseconds(kNowMs);
  for (const char* model : {"model-1", "artifact-1"}) {
    // One process-wide nonce cache: every read starts from an empty one.
    VerifiedModelStore::resetManifestNonceCache();
    try {
      VerifiedModelStore::verifiedSnapshotDescriptor(manifest, model, "mlx_llm", std::string("task-1"), now);
    } catch (const VerifiedModelStore::StoreError&) {
    }
    VerifiedModelStore::resetManifestNonceCache();
    try {
      VerifiedModelStore::verifiedArtifactDescriptor(manifest, model, "mlx_llm", now);
    } catch (const VerifiedModelStore::StoreError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  signer();
  readDescriptors(crypto::ByteView(data, size));
  json::Json payload;
  try {
    payload = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const json::JsonError&) {
    return 0;
  }
  if (!payload.is_object()) return 0;
  std::string signed_;
  try {
    signed_ = json::dump(signer().sign("model_manifest", payload, testing::EnvelopeSigner::Domain::modelManifest,
                                       kNowMs, "fuzz-nonce"));
  } catch (const std::exception&) {
    // A payload the signer cannot put in canonical form is refused unsigned as well.
    return 0;
  }
  readDescriptors(crypto::asBytes(signed_));
  return 0;
}
