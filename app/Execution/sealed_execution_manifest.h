#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/Execution/sealed_task_key.h"
#include "app/Security/envelope.h"
#include "app/sealed_artifact_descriptor.h"
#include "app/sealed_execution_manifest_contract_error.h"
#include "platform/exec/clock.h"

namespace tolvane {

class SealedManifestReplayLedger;

// The limits the job's encrypted output must respect.
struct SealedOutputDescriptor {
  std::string algorithm;
  std::int64_t maximumCiphertextBytes = 0;
  std::int64_t chunkBytes = 0;

  json::Json toJson() const;
  static SealedOutputDescriptor fromJson(const json::Json& object);
  static const record_mapping::KeySet& keys();
  friend bool operator==(const SealedOutputDescriptor&, const SealedOutputDescriptor&) = default;
};

// What the coordinator signed for exactly one attempt of one sealed task.
struct SealedExecutionManifest {
  static constexpr char kVersion[] = "tv-sealed-execution-v4";

  std::string version;
  std::string taskID;
  std::int64_t attempt = 0;
  std::string workloadID;
  std::optional<std::string> modelID;
  std::string executionMode;
  std::string executionPolicyVersion;
  std::string executorProfileID;
  std::string requiredTransport;
  exec::UnixMilliseconds issuedAt{};
  exec::UnixMilliseconds expiresAt{};
  std::string networkPolicy;
  SealedArtifactDescriptor input;
  SealedOutputDescriptor output;
  SealedTaskKeyEnvelope taskKey;

  static bool isModelWorkload(const std::string& workloadID);
  json::Json toJson() const;
  // Decodes without checks of its own; the task-key decoder validates the key.
  static SealedExecutionManifest fromJson(const json::Json& object);
  static const record_mapping::KeySet& keys();
  void validate() const;
  // The AAD fields of the task key, taken from this manifest.
  SealedTaskKeyAADFields taskKeyAADFields() const;

  friend bool operator==(const SealedExecutionManifest&, const SealedExecutionManifest&) = default;
};

struct SealedExecutionManifestVerifier {
  // A refusal answers its own domain and case, except a replayed manifest
  // (an envelope error of case nonceReplay): that one answers the replay
  // domain with the envelope's case and its fixed "envelope_replay: ..." text,
  // the one error text that crosses the service boundary.
  class VerifyError : public DomainError {
   public:
    enum class Kind {
      envelope,
      malformedEnvelope,
      wrongEnvelopeType,
      invalidManifest,
      expiredManifest,
      manifestFromFuture,
      manifestLifetimeTooLong
    };
    static constexpr const auto& kDomain = error_domain::kSealedExecutionManifestVerify;
    static constexpr const auto& kReplayDomain = error_domain::kSealedReplay;
    static constexpr char kReplayDescription[] = "envelope_replay: this sealed execution manifest was already used";
    explicit VerifyError(Kind kind);
    explicit VerifyError(Envelope::VerifyError envelopeError);
    Kind kind() const { return kind_; }
    const std::optional<Envelope::VerifyError>& envelopeError() const { return envelopeError_; }

   private:
    Kind kind_;
    std::optional<Envelope::VerifyError> envelopeError_;
  };

  static constexpr std::chrono::milliseconds kSkewTolerance{300'000};
  static constexpr std::chrono::milliseconds kFutureTolerance{300'000};
  static constexpr std::chrono::milliseconds kMaximumLifetime{1'800'000};

  // With a ledger, a manifest whose nonce was already used (in any process of
  // the service) fails as a nonce replay.
  static SealedExecutionManifest verify(const crypto::ByteView serializedEnvelope, exec::WallTime now,
                                        Envelope::NonceCache& nonceCache, const Envelope::KeyResolver& keyResolver = {},
                                        SealedManifestReplayLedger* ledger = nullptr);
};

}  // namespace tolvane
