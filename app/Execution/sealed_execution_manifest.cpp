/*
 * Converts sealed execution manifests to and from JSON and decides whether a signed one may be
 * used now. One field table per record drives encoding, decoding and the expected key set, so the
 * three stay in step. Verification goes from the outside in: parse the envelope, check its
 * signature and type, compare key sets, decode, validate the fields, compare the times, and last
 * record the first use in the ledger if one was given. Refusals of the envelope, shape or times
 * are VerifyErrors, while broken field rules leave as the contract errors that validation raises.
 */
#include "app/Execution/sealed_execution_manifest.h"

#include <cmath>
#include <set>

#include "app/Execution/sealed_format_labels.h"
#include "app/Execution/sealed_manifest_replay_ledger.h"
#include "platform/exec/unix_milliseconds.h"

namespace tolvane {
namespace {

using ContractKind = SealedExecutionManifestContractError::Kind;
using VerifyKind = SealedExecutionManifestVerifier::VerifyError::Kind;
using VerifyError = SealedExecutionManifestVerifier::VerifyError;

// Used by encode, decode and keysOf alike. A field added to the struct but not listed here would
// be neither written, read nor expected.
constexpr auto mapOutput = [](auto& io, auto& r) {
  io.required("algorithm", r.algorithm);
  io.required("max_ciphertext_bytes", r.maximumCiphertextBytes);
  io.required("chunk_bytes", r.chunkBytes);
};

// Every key is always present; a manifest without a model carries null.
constexpr auto mapManifest = [](auto& io, auto& r) {
  io.required("version", r.version);
  io.required("task_id", r.taskID);
  io.required("attempt", r.attempt);
  io.required("workload_id", r.workloadID);
  // Null means no model. Leaving the key out is a different thing and is refused by the key check
  // during verification.
  io.nullable("model_id", r.modelID);
  io.required("execution_mode", r.executionMode);
  io.required("execution_policy_version", r.executionPolicyVersion);
  io.required("executor_profile_id", r.executorProfileID);
  io.required("required_transport", r.requiredTransport);
  io.required("issued_at", r.issuedAt);
  io.required("expires_at", r.expiresAt);
  io.required("network_policy", r.networkPolicy);
  io.required("input", r.input);
  io.required("output", r.output);
  io.required("task_key", r.taskKey);
};

[[noreturn]] void contract(ContractKind kind) { throw SealedExecutionManifestContractError(kind); }

// The text becomes the error's message. The switch has no default, so a compiler can warn when a
// new kind is left out; the final return only covers a value outside the enum.
const char* verifyName(VerifyKind kind) {
  switch (kind) {
    case VerifyKind::envelope: return "envelope";
    case VerifyKind::malformedEnvelope: return "malformedEnvelope";
    case VerifyKind::wrongEnvelopeType: return "wrongEnvelopeType";
    case VerifyKind::invalidManifest: return "invalidManifest";
    case VerifyKind::expiredManifest: return "expiredManifest";
    case VerifyKind::manifestFromFuture: return "manifestFromFuture";
    case VerifyKind::manifestLifetimeTooLong: return "manifestLifetimeTooLong";
  }
  return "invalidManifest";
}

bool replayed(const Envelope::VerifyError& error) { return error.kind() == Envelope::VerifyError::Case::nonceReplay; }

}  // namespace

SealedExecutionManifestVerifier::VerifyError::VerifyError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), verifyName(kind)), kind_(kind) {}
// A replay changes the domain, code and text, but the kind stays envelope, so code that must tell
// a replay apart looks at the stored envelope error. The base class is initialised before the
// members, so the error is inspected before it is moved from.
SealedExecutionManifestVerifier::VerifyError::VerifyError(Envelope::VerifyError envelopeError)
    : DomainError(replayed(envelopeError) ? kReplayDomain : kDomain,
                  replayed(envelopeError) ? static_cast<int>(Envelope::VerifyError::Case::nonceReplay)
                                          : static_cast<int>(Kind::envelope),
                  replayed(envelopeError) ? kReplayDescription : "envelope"),
      kind_(Kind::envelope),
      envelopeError_(std::move(envelopeError)) {}

json::Json SealedOutputDescriptor::toJson() const { return record_mapping::encode(*this, mapOutput); }

SealedOutputDescriptor SealedOutputDescriptor::fromJson(const json::Json& object) {
  return record_mapping::decode<SealedOutputDescriptor>(object, mapOutput);
}

const record_mapping::KeySet& SealedOutputDescriptor::keys() {
  // Built on the first call, with initialisation that is safe between threads, and kept until the
  // program ends, so the returned reference stays valid.
  static const record_mapping::KeySet keys = record_mapping::keysOf<SealedOutputDescriptor>(mapOutput);
  return keys;
}

// Matches the exact, case-sensitive name. A model workload missing from this set would have its
// manifests refused for carrying a model id.
bool SealedExecutionManifest::isModelWorkload(const std::string& workloadID) {
  static const std::set<std::string> kModelWorkloads = {
      "mlx_llm",      "mlx_vlm",        "mlx_finetune", "mlx_image",        "sd_mlx",      "coreml_vision",
      "vision_depth", "coreml_upscale", "whisper_ane",  "whisper_subtitle", "parakeet_asr"};
  return kModelWorkloads.count(workloadID) != 0;
}

json::Json SealedExecutionManifest::toJson() const { return record_mapping::encode(*this, mapManifest); }

SealedExecutionManifest SealedExecutionManifest::fromJson(const json::Json& o) {
  return record_mapping::decode<SealedExecutionManifest>(o, mapManifest);
}

const record_mapping::KeySet& SealedExecutionManifest::keys() {
  static const record_mapping::KeySet keys = record_mapping::keysOf<SealedExecutionManifest>(mapManifest);
  return keys;
}

// Checks the fields against fixed rules without looking at the present time, and throws at the
// first one broken, so the order decides which error is reported when several are wrong.
void SealedExecutionManifest::validate() const {
  const bool modelWorkload = isModelWorkload(workloadID);
  if (version != kVersion || !isSealedIdentifier(taskID) || !isSealedIdentifier(workloadID)) {
    contract(ContractKind::invalidManifest);
  }
  // The model id and the workload must agree in both directions: "mlx_llm" with null is refused,
  // and so is "cpu_bench" with a model id.
  if (modelID ? (!isSealedIdentifier(*modelID) || !modelWorkload) : modelWorkload) contract(ContractKind::invalidManifest);
  if (executionPolicyVersion != "marketplace-execution-policy-v25" || executorProfileID != "xpc_compute_service_p256_v1") {
    contract(ContractKind::invalidManifest);
  }
  if (attempt < 1 || attempt > 1'000'000) contract(ContractKind::invalidManifest);
  const double issuedAtMs = issuedAt.time_since_epoch().count();
  const double expiresAtMs = expiresAt.time_since_epoch().count();
  // The finite checks are needed because every ordered comparison with NaN is false, so NaN would
  // slip past the other tests, and an infinite expiry would count as later than the issue time.
  if (!std::isfinite(issuedAtMs) || issuedAtMs <= 0 || !std::isfinite(expiresAtMs) || expiresAtMs <= issuedAtMs) {
    contract(ContractKind::invalidManifest);
  }
  static const std::set<std::string> kTransports = {"memory_messages", "sealed_file", "sealed_stream",
                                                    "verified_model_store", "isolated_vm"};
  if (executionMode != "sealed_marketplace" || networkPolicy != "none" || kTransports.count(requiredTransport) == 0) {
    contract(ContractKind::invalidManifest);
  }
  input.validate();
  // One chunk may not be larger than the whole output: a maximum of 4,095 bytes with chunks of
  // 4,096 is refused.
  if (output.algorithm != SealedArtifactDescriptor::kAlgorithm || output.maximumCiphertextBytes < 1 ||
      output.maximumCiphertextBytes > kSealedArtifactMaximumBytes ||
      output.chunkBytes > output.maximumCiphertextBytes || output.chunkBytes < kSealedChunkMinimumBytes ||
      output.chunkBytes > kSealedChunkMaximumBytes) {
    contract(ContractKind::invalidOutput);
  }
  taskKey.validate();
}

SealedTaskKeyAADFields SealedExecutionManifest::taskKeyAADFields() const {
  // Filled by position, so the order must follow the declaration of the fields struct. These
  // values are authenticated with the wrapped key, so unwrapping works only with the same values
  // it was wrapped under.
  return {taskID, attempt, workloadID, executionPolicyVersion, executorProfileID, taskKey.recipientKeyID};
}

SealedExecutionManifest SealedExecutionManifestVerifier::verify(const crypto::ByteView serializedEnvelope,
                                                               exec::WallTime now,
                                                               Envelope::NonceCache& nonceCache,
                                                               const Envelope::KeyResolver& keyResolver,
                                                               SealedManifestReplayLedger* ledger) {
  json::Json envelope;
  try {
    envelope = json::parse(std::string_view(reinterpret_cast<const char*>(serializedEnvelope.data()),
                                            serializedEnvelope.size()));
  } catch (const json::JsonError&) {
    throw VerifyError(VerifyKind::malformedEnvelope);
  }
  if (!envelope.is_object()) throw VerifyError(VerifyKind::malformedEnvelope);

  // The nonce is entered in the cache here, before the type and payload are examined, so a
  // manifest refused further down has still used up its nonce.
  auto result = Envelope::verify(envelope, now, kSkewTolerance, nonceCache, Envelope::domainSealedExecution(),
                                 keyResolver);
  if (!result.ok()) throw VerifyError(result.error());
  const Envelope::Verified& verified = result.verified();
  if (verified.type != "sealed-execution") throw VerifyError(VerifyKind::wrongEnvelopeType);

  const json::Json& payload = verified.payload;
  try {
    // The outer keys come first, so the nested objects are known to be present when they are
    // looked up.
    record_mapping::requireKeys(payload, SealedExecutionManifest::keys());
    record_mapping::requireKeys(payload["input"], SealedArtifactDescriptor::keys());
    record_mapping::requireKeys(payload["output"], SealedOutputDescriptor::keys());
    record_mapping::requireKeys(payload["task_key"], SealedTaskKeyEnvelope::keys());
  } catch (const json::JsonError&) {
    throw VerifyError(VerifyKind::invalidManifest);
  }

  SealedExecutionManifest manifest;
  // The catch is wide because decoding also validates the task key, whose contract error is to be
  // reported as an invalid manifest.
  try {
    manifest = SealedExecutionManifest::fromJson(payload);
  } catch (const std::exception&) {
    throw VerifyError(VerifyKind::invalidManifest);
  }
  // Stands outside the try block so that its contract errors reach the caller with their own type
  // and kind.
  manifest.validate();

  // The manifest's times are the signed numbers, milliseconds since 1970,
  // compared as such: they may lie beyond any time the process can represent.
  const double nowMs = exec::unixMilliseconds(now);
  const double issuedAtMs = manifest.issuedAt.time_since_epoch().count();
  const double expiresAtMs = manifest.expiresAt.time_since_epoch().count();
  // Expiry has no tolerance: a manifest expiring exactly now is refused. It is tested first, so
  // one that is both expired and too long-lived is reported as expired.
  if (!(nowMs < expiresAtMs)) throw VerifyError(VerifyKind::expiredManifest);
  // An issue time 300,000 ms ahead still passes and 300,001 does not.
  if (issuedAtMs > nowMs + exec::milliseconds(kFutureTolerance)) throw VerifyError(VerifyKind::manifestFromFuture);
  if (expiresAtMs - issuedAtMs > exec::milliseconds(kMaximumLifetime)) throw VerifyError(VerifyKind::manifestLifetimeTooLong);

  // Comes last so that a refused manifest leaves no entry. An entry outlives the expiry by the
  // skew tolerance: a manifest expiring 1,800,000 ms from now is kept for 2,100,000 ms.
  if (ledger != nullptr) {
    const std::string nonce = envelope["sig"]["nonce"].get<std::string>();
    // The checks above bound the expiry to a short span after `now`.
    const exec::WallTime keepUntil = exec::wallTimeFromUnixMilliseconds(expiresAtMs + exec::milliseconds(kSkewTolerance));
    // False means the use was already on record. It is raised as the same nonce replay error that
    // the envelope check gives, so callers handle one case for both.
    if (!ledger->recordFirstUse(manifest.taskID, manifest.attempt, nonce, keepUntil, now)) {
      throw VerifyError(Envelope::VerifyError::nonceReplay());
    }
  }
  return manifest;
}

}  // namespace tolvane
