// The pattern every sealed job kind is cut from: the request record (signed
// manifest, optional signed model manifest, optional inline ciphertext) with its
// strict decoder, the kind's checks of the verified manifest, and the shared
// key run of the sealed responses. A kind supplies its error enumeration (case
// 0 malformedRequest, with its own errorDomain()) and its rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/sealed_execution_manifest.h"

namespace tolvane::sealed {

inline constexpr std::size_t kSignedManifestMaxBytes = 65'536;
inline constexpr std::size_t kSignedModelManifestMaxBytes = 2'097'152;
inline constexpr std::string_view kExecutorProfileID = "xpc_compute_service_p256_v1";
inline constexpr std::string_view kInlineEngineSuffix = ":sealed_xpc_v1";
inline constexpr std::string_view kFileEngineSuffix = ":sealed_xpc_file_v1";

// Required transports of the manifest.
inline constexpr std::string_view kMemoryMessages = "memory_messages";
inline constexpr std::string_view kVerifiedModelStore = "verified_model_store";
inline constexpr std::string_view kSealedFile = "sealed_file";

// The workload id followed by the suffix of where the result travels.
std::string engineID(std::string_view workloadID, bool fileResult);

// Which byte fields a kind's request carries, and their caps.
struct RequestRules {
  bool modelManifest = false;
  std::size_t ciphertextMin = 0;  // 0 with ciphertextMax 0: a file-input kind
  std::size_t ciphertextMax = 0;
  std::size_t requestMaxBytes = 0;  // 0: no cap on the whole request
};

// The sealed request of one kind; `Error` is the kind's enumeration.
template <class Error, RequestRules Rules>
struct Request {
  static constexpr RequestRules kRules = Rules;

  std::string signedManifestJSON;        // bytes
  std::string signedModelManifestJSON;   // bytes; only with Rules.modelManifest
  std::string inputCiphertext;           // bytes; only for inline-input kinds

  static constexpr auto kMapping = [](auto& io, auto& r) {
    io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
    if constexpr (Rules.modelManifest)
      io.required("signed_model_manifest_json", r.signedModelManifestJSON, contracts::Bytes{});
    if constexpr (Rules.ciphertextMax != 0) io.required("input_ciphertext", r.inputCiphertext, contracts::Bytes{});
  };

  // Cap, parse, exact key set, base64 fields, then validate(); every failure
  // is the kind's malformedRequest.
  static Request decode(std::string_view data) {
    std::optional<std::size_t> cap;
    if constexpr (Rules.requestMaxBytes != 0) cap = Rules.requestMaxBytes;
    return contracts::decodeStrict<Request>(data, cap, kMapping, Error::malformedRequest);
  }
  void validate() const {
    auto within = [](const std::string& bytes, std::size_t lo, std::size_t hi) {
      return bytes.size() >= lo && bytes.size() <= hi;
    };
    bool valid = within(signedManifestJSON, 1, kSignedManifestMaxBytes);
    if constexpr (Rules.modelManifest) valid = valid && within(signedModelManifestJSON, 1, kSignedModelManifestMaxBytes);
    if constexpr (Rules.ciphertextMax != 0) valid = valid && within(inputCiphertext, Rules.ciphertextMin, Rules.ciphertextMax);
    if (!valid) contracts::raise(Error::malformedRequest);
  }
  contracts::Json toJson() const { return record_mapping::encode(*this, kMapping); }
  static Request fromJson(const contracts::Json& object) { return record_mapping::decode<Request>(object, kMapping); }
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const Request&, const Request&) = default;
};

// What a kind requires of its verified manifest. Every failure is the kind's
// manifestMismatch, raised before any key is unwrapped.
struct ManifestRules {
  std::span<const std::string_view> workloadIDs;
  bool model = false;  // a model id present (true) or absent (false)
  bool (*modelFits)(std::string_view) = nullptr;  // where the kind runs only some models
  std::string_view transport;
  std::int64_t inputCiphertextMax = 0;  // inline: also equal to the ciphertext's length
  std::optional<std::int64_t> inputChunkBytes;
  std::int64_t outputMaximumMax = 0;
  std::optional<std::int64_t> outputChunkBytes;
  // The plain request's own task-id rule, where it is narrower than the
  // manifest's: work certain to be refused later is refused here.
  bool (*taskIDFits)(std::string_view) noexcept = nullptr;
};

// What sets one file kind's rules apart; the transport is "sealed_file" and
// both directions travel in 4 MiB chunks.
struct FileKindLimits {
  std::int64_t inputCiphertextMax = 0;
  std::int64_t outputMaximumMax = 0;
  bool model = false;
  bool (*modelFits)(std::string_view) = nullptr;
  bool (*taskIDFits)(std::string_view) noexcept = contracts::isTaskID;
};
inline constexpr std::int64_t kFileChunkBytes = 4'194'304;
ManifestRules fileKindRules(std::span<const std::string_view> workloadIDs, const FileKindLimits& limits);

// `inlineCiphertextBytes` is the inline ciphertext's length, or absent for
// file-input kinds.
bool manifestFits(const SealedExecutionManifest& manifest, const ManifestRules& rules,
                  std::optional<std::size_t> inlineCiphertextBytes);

template <class Error>
void requireManifest(const SealedExecutionManifest& manifest, const ManifestRules& rules,
                     std::optional<std::size_t> inlineCiphertextBytes) {
  if (!manifestFits(manifest, rules, inlineCiphertextBytes)) contracts::raise(Error::manifestMismatch);
}

// Key runs of the sealed responses, in wire order: the head after the kind's
// identity keys, and the tail before the metering keys.
inline constexpr auto mapInlineOutput = [](auto& io, auto& r) {
  io.required("output_ciphertext", r.outputCiphertext, contracts::Bytes{});
  io.required("output_descriptor", r.outputDescriptor);
};
inline constexpr auto mapDurationAndEngine = [](auto& io, auto& r) {
  io.required("duration_seconds", r.durationSeconds);
  io.required("engine_used", r.engineUsed);
};

}  // namespace tolvane::sealed

namespace tolvane::sealed {

// The fields every inline-output response opens with; kinds add their metering.
struct InlineResponseHead {
  std::string taskID;
  std::string outputCiphertext;  // bytes
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;

  friend bool operator==(const InlineResponseHead&, const InlineResponseHead&) = default;
};
inline constexpr auto mapInlineResponseHead = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  mapInlineOutput(io, r);
  mapDurationAndEngine(io, r);
};
// The response of the file kinds whose metering travels inside the sealed
// output: what ran and the sealed file's descriptor.
struct FileResponse {
  std::string taskID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;

  contracts::Json toJson() const;
  static FileResponse fromJson(const contracts::Json& object);
  friend bool operator==(const FileResponse&, const FileResponse&) = default;
};

// An inline-output response: the head, then the kind's metering keys.
constexpr auto inlineResponseWith(auto metering) {
  return [metering](auto& io, auto& r) {
    mapInlineResponseHead(io, r);
    metering(io, r);
  };
}

}  // namespace tolvane::sealed
