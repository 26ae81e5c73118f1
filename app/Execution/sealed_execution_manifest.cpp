#include "app/Execution/sealed_execution_manifest.h"

#include <cmath>
#include <set>

#include "app/Execution/sealed_format_labels.h"
#include "app/Execution/sealed_manifest_replay_ledger.h"

namespace tolvane {
namespace {

using ContractKind = SealedExecutionManifestContractError::Kind;
using VerifyKind = SealedExecutionManifestVerifier::VerifyError::Kind;
using VerifyError = SealedExecutionManifestVerifier::VerifyError;

[[noreturn]] void contract(ContractKind kind) { throw SealedExecutionManifestContractError(kind); }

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

}  // namespace

SealedExecutionManifestVerifier::VerifyError::VerifyError(Kind kind) : std::runtime_error(verifyName(kind)), kind_(kind) {}
SealedExecutionManifestVerifier::VerifyError::VerifyError(Envelope::VerifyError envelopeError)
    : std::runtime_error("envelope"), kind_(Kind::envelope), envelopeError_(std::move(envelopeError)) {}

json::Json SealedOutputDescriptor::toJson() const {
  json::Json out = json::Json::object();
  out["algorithm"] = algorithm;
  out["max_ciphertext_bytes"] = maximumCiphertextBytes;
  out["chunk_bytes"] = chunkBytes;
  return out;
}

SealedOutputDescriptor SealedOutputDescriptor::fromJson(const json::Json& object) {
  SealedOutputDescriptor out;
  out.algorithm = json::requireString(object, "algorithm");
  out.maximumCiphertextBytes = json::requireInt<std::int64_t>(object, "max_ciphertext_bytes");
  out.chunkBytes = json::requireInt<std::int64_t>(object, "chunk_bytes");
  return out;
}

bool SealedExecutionManifest::isModelWorkload(const std::string& workloadID) {
  static const std::set<std::string> kModelWorkloads = {
      "mlx_llm",      "mlx_vlm",        "mlx_finetune", "mlx_image",        "sd_mlx",      "coreml_vision",
      "vision_depth", "coreml_upscale", "whisper_ane",  "whisper_subtitle", "parakeet_asr"};
  return kModelWorkloads.count(workloadID) != 0;
}

json::Json SealedExecutionManifest::toJson() const {
  json::Json out = json::Json::object();
  out["version"] = version;
  out["task_id"] = taskID;
  out["attempt"] = attempt;
  out["workload_id"] = workloadID;
  out["model_id"] = modelID ? json::Json(*modelID) : json::Json(nullptr);
  out["execution_mode"] = executionMode;
  out["execution_policy_version"] = executionPolicyVersion;
  out["executor_profile_id"] = executorProfileID;
  out["required_transport"] = requiredTransport;
  out["issued_at"] = issuedAt;
  out["expires_at"] = expiresAt;
  out["network_policy"] = networkPolicy;
  out["input"] = input.toJson();
  out["output"] = output.toJson();
  out["task_key"] = taskKey.toJson();
  return out;
}

SealedExecutionManifest SealedExecutionManifest::fromJson(const json::Json& o) {
  SealedExecutionManifest m;
  m.version = json::requireString(o, "version");
  m.taskID = json::requireString(o, "task_id");
  m.attempt = json::requireInt<std::int64_t>(o, "attempt");
  m.workloadID = json::requireString(o, "workload_id");
  m.modelID = json::optionalString(o, "model_id");
  m.executionMode = json::requireString(o, "execution_mode");
  m.executionPolicyVersion = json::requireString(o, "execution_policy_version");
  m.executorProfileID = json::requireString(o, "executor_profile_id");
  m.requiredTransport = json::requireString(o, "required_transport");
  m.issuedAt = json::requireDouble(o, "issued_at");
  m.expiresAt = json::requireDouble(o, "expires_at");
  m.networkPolicy = json::requireString(o, "network_policy");
  m.input = SealedArtifactDescriptor::fromJson(json::requireObject(o, "input"));
  m.output = SealedOutputDescriptor::fromJson(json::requireObject(o, "output"));
  m.taskKey = SealedTaskKeyEnvelope::fromJson(json::requireObject(o, "task_key"));
  return m;
}

void SealedExecutionManifest::validate() const {
  const bool modelWorkload = isModelWorkload(workloadID);
  if (version != kVersion || !isSealedIdentifier(taskID) || !isSealedIdentifier(workloadID)) {
    contract(ContractKind::invalidManifest);
  }
  if (modelID ? (!isSealedIdentifier(*modelID) || !modelWorkload) : modelWorkload) contract(ContractKind::invalidManifest);
  if (executionPolicyVersion != "marketplace-execution-policy-v25" || executorProfileID != "xpc_compute_service_p256_v1") {
    contract(ContractKind::invalidManifest);
  }
  if (attempt < 1 || attempt > 1'000'000) contract(ContractKind::invalidManifest);
  if (!std::isfinite(issuedAt) || issuedAt <= 0 || !std::isfinite(expiresAt) || expiresAt <= issuedAt) {
    contract(ContractKind::invalidManifest);
  }
  static const std::set<std::string> kTransports = {"memory_messages", "sealed_file", "sealed_stream",
                                                    "verified_model_store", "isolated_vm"};
  if (executionMode != "sealed_marketplace" || networkPolicy != "none" || kTransports.count(requiredTransport) == 0) {
    contract(ContractKind::invalidManifest);
  }
  input.validate();
  if (output.algorithm != SealedArtifactDescriptor::kAlgorithm || output.maximumCiphertextBytes < 1 ||
      output.maximumCiphertextBytes > kSealedArtifactMaximumBytes ||
      output.chunkBytes > output.maximumCiphertextBytes || output.chunkBytes < kSealedChunkMinimumBytes ||
      output.chunkBytes > kSealedChunkMaximumBytes) {
    contract(ContractKind::invalidOutput);
  }
  taskKey.validate();
}

SealedTaskKeyAADFields SealedExecutionManifest::taskKeyAADFields() const {
  return {taskID, attempt, workloadID, executionPolicyVersion, executorProfileID, taskKey.recipientKeyID};
}

SealedExecutionManifest SealedExecutionManifestVerifier::verify(const crypto::ByteView serializedEnvelope, double nowMs,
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

  auto result = Envelope::verify(envelope, nowMs, kSkewToleranceMs, nonceCache, Envelope::domainSealedExecution(),
                                 keyResolver);
  if (!result.ok()) throw VerifyError(result.error());
  const Envelope::Verified& verified = result.verified();
  if (verified.type != "sealed-execution") throw VerifyError(VerifyKind::wrongEnvelopeType);

  const json::Json& payload = verified.payload;
  try {
    json::requireKeySet(payload, {"version", "task_id", "attempt", "workload_id", "model_id", "execution_mode",
                                  "execution_policy_version", "executor_profile_id", "required_transport", "issued_at",
                                  "expires_at", "network_policy", "input", "output", "task_key"});
    json::requireKeySet(payload["input"], {"algorithm", "artifact_id_b64", "nonce_prefix_b64", "ciphertext_sha256",
                                           "ciphertext_bytes", "chunk_bytes"});
    json::requireKeySet(payload["output"], {"algorithm", "max_ciphertext_bytes", "chunk_bytes"});
    json::requireKeySet(payload["task_key"], {"algorithm", "recipient_key_id", "ephemeral_public_key_x963_b64",
                                              "hkdf_salt_b64", "iv_b64", "ciphertext_b64"});
  } catch (const json::JsonError&) {
    throw VerifyError(VerifyKind::invalidManifest);
  }

  SealedExecutionManifest manifest;
  try {
    manifest = SealedExecutionManifest::fromJson(payload);
  } catch (const std::exception&) {
    throw VerifyError(VerifyKind::invalidManifest);
  }
  manifest.validate();

  if (!(nowMs < manifest.expiresAt)) throw VerifyError(VerifyKind::expiredManifest);
  if (manifest.issuedAt > nowMs + kFutureToleranceMs) throw VerifyError(VerifyKind::manifestFromFuture);
  if (manifest.expiresAt - manifest.issuedAt > kMaximumLifetimeMs) throw VerifyError(VerifyKind::manifestLifetimeTooLong);

  if (ledger != nullptr) {
    const std::string nonce = envelope["sig"]["nonce"].get<std::string>();
    if (!ledger->recordFirstUse(manifest.taskID, manifest.attempt, nonce, manifest.expiresAt + kSkewToleranceMs, nowMs)) {
      throw VerifyError(Envelope::VerifyError::nonceReplay());
    }
  }
  return manifest;
}

}  // namespace tolvane
