// Sealed kinds whose input and result travel inline in the messages: language
// model chat ("mlx_llm"), CPU benchmark ("cpu_bench"), sentence embedding
// ("coreml_embed") and reranking ("bge_rerank"). Each maps its decrypted
// input to its plain request with one function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/sentence_rerank_contract.h"
#include "app/Execution/chat_contract.h"
#include "app/Execution/cpu_benchmark_contract.h"
#include "app/Execution/sealed_contract_frame.h"
#include "app/Execution/sentence_embedding_contract.h"

namespace tolvane {

// ---- Language-model chat.
enum class SealedXPCMLXLLMContractError { malformedRequest, invalidInput, manifestMismatch, outputTooLarge };
std::string_view errorDescription(SealedXPCMLXLLMContractError e) noexcept;
std::string_view errorDomain(SealedXPCMLXLLMContractError) noexcept;

using SealedXPCMLXLLMRequest =
    sealed::Request<SealedXPCMLXLLMContractError,
                    sealed::RequestRules{.modelManifest = true, .ciphertextMin = 1, .ciphertextMax = 1'179'664}>;

struct SealedXPCMLXLLMResponse : sealed::InlineResponseHead {
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  // The engine's backend that ran it ("cpu" or "metal"): the answer itself is
  // sealed, so this is the only place the provider learns where it ran.
  std::optional<std::string> backend;

  contracts::Json toJson() const;
  static SealedXPCMLXLLMResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCMLXLLMResponse&, const SealedXPCMLXLLMResponse&) = default;
};

struct SealedMLXLLMInput {
  static constexpr std::size_t kPlaintextMaxBytes = 1'179'648;
  static const sealed::ManifestRules kManifest;

  // {"model_id", "payload"}: the model id equal to the manifest's, the payload
  // an object, written again with sorted keys. Raises invalidInput.
  static std::string payloadJSON(std::string_view plaintext, std::string_view expectedModelID);
  // The plain chat request of a verified manifest and its decrypted input.
  static XPCMLXLLMRequest request(std::string_view plaintext, const SealedExecutionManifest& manifest,
                                  const SealedXPCMLXLLMRequest& sealedRequest);
};

// ---- CPU benchmark.
enum class SealedXPCCPUBenchContractError {
  malformedRequest,
  invalidInput,
  manifestMismatch,
  outputTooLarge,
  malformedResponse,
};
std::string_view errorDescription(SealedXPCCPUBenchContractError e) noexcept;
std::string_view errorDomain(SealedXPCCPUBenchContractError) noexcept;

using SealedXPCCPUBenchRequest =
    sealed::Request<SealedXPCCPUBenchContractError, sealed::RequestRules{.ciphertextMin = 16, .ciphertextMax = 65'552}>;

struct SealedXPCCPUBenchResponse : sealed::InlineResponseHead {
  contracts::Json toJson() const;
  static SealedXPCCPUBenchResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCCPUBenchResponse&, const SealedXPCCPUBenchResponse&) = default;
};

struct SealedCPUBenchInput {
  static constexpr std::size_t kPlaintextMaxBytes = 65'536;
  static constexpr std::int64_t kOutputMaximumBytes = 4'112;
  static const sealed::ManifestRules kManifest;

  // An object with keys within {"model_id", "payload"}: "model_id" null,
  // "payload" null or empty. Raises invalidInput.
  static void validate(std::string_view plaintext);
  // Nothing of the input reaches the benchmark: the request is the task id.
  static XPCCPUBenchRequest request(std::string_view plaintext, const SealedExecutionManifest& manifest);
};

// ---- Sentence embedding.
enum class SealedXPCEmbeddingContractError { malformedRequest, invalidInput, manifestMismatch, outputTooLarge };
std::string_view errorDescription(SealedXPCEmbeddingContractError e) noexcept;
std::string_view errorDomain(SealedXPCEmbeddingContractError) noexcept;

using SealedXPCEmbeddingRequest =
    sealed::Request<SealedXPCEmbeddingContractError, sealed::RequestRules{.ciphertextMin = 1, .ciphertextMax = 1'048'592}>;

struct SealedXPCEmbeddingResponse : sealed::InlineResponseHead {
  std::int64_t tokenCount = 0;

  contracts::Json toJson() const;
  static SealedXPCEmbeddingResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCEmbeddingResponse&, const SealedXPCEmbeddingResponse&) = default;
};

struct SealedEmbeddingInput {
  static constexpr std::size_t kPlaintextMaxBytes = 1'048'576;
  static constexpr std::int64_t kOutputMaximumBytes = 16'777'232;
  static const sealed::ManifestRules kManifest;

  // The texts of the first shape that fits: an array of strings, a string,
  // payload.input (array, then string), input (array, then string), a payload
  // string. Checked as a plain request with the placeholder task id. Raises invalidInput.
  static std::vector<std::string> values(std::string_view plaintext);
  static XPCEmbeddingRequest request(std::string_view plaintext, const SealedExecutionManifest& manifest);
};

// ---- Reranking.
enum class SealedXPCRerankContractError { malformedRequest, invalidInput, manifestMismatch, outputTooLarge };
std::string_view errorDescription(SealedXPCRerankContractError e) noexcept;
std::string_view errorDomain(SealedXPCRerankContractError) noexcept;

using SealedXPCRerankRequest =
    sealed::Request<SealedXPCRerankContractError, sealed::RequestRules{.ciphertextMin = 1, .ciphertextMax = 2'097'168}>;

struct SealedXPCRerankResponse : sealed::InlineResponseHead {
  std::int64_t queryCount = 0;

  contracts::Json toJson() const;
  static SealedXPCRerankResponse fromJson(const contracts::Json& object);
  friend bool operator==(const SealedXPCRerankResponse&, const SealedXPCRerankResponse&) = default;
};

struct SealedRerankInput {
  static constexpr std::size_t kPlaintextMaxBytes = 2'097'152;
  static constexpr std::int64_t kOutputMaximumBytes = 2'097'168;
  static const sealed::ManifestRules kManifest;

  // Query, documents ("documents", else "texts") and top-k ("top_n", else
  // "top_k", clamped to 1..document count), inside "payload" when that is an
  // object. Raises invalidInput.
  static XPCRerankRequest request(std::string_view plaintext, std::string_view taskID);
};

}  // namespace tolvane
