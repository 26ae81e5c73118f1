/*
 * Turns the decrypted input of four sealed workloads into their plain requests, and encodes and
 * decodes their responses. Each input is parsed under a byte cap, checked for its shape, and then
 * passed as a plain request through sealed::validatedPlain, so the plain contract's own limits
 * apply as well. Input that does not fit raises the workload's invalidInput. The kManifest
 * constants hold the limits a manifest is checked against, which callers do before they decrypt.
 * Nothing here keeps state between calls.
 */
#include "app/Execution/sealed_text_contracts.h"

#include <algorithm>
#include <optional>

#include "app/Execution/sealed_inline_input.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;

namespace {

constexpr std::string_view kChatWorkloads[] = {"mlx_llm"};
constexpr std::string_view kCPUBenchWorkloads[] = {"cpu_bench"};
constexpr std::string_view kEmbeddingWorkloads[] = {"coreml_embed"};
constexpr std::string_view kRerankWorkloads[] = {"bge_rerank"};

// One mapping serves both toJson and fromJson, so a field added here changes both directions
// together. An unset backend leaves its key out of the JSON.
constexpr auto mapChatResponse = sealed::inlineResponseWith([](auto& io, auto& r) {
  io.required("prompt_tokens", r.promptTokens);
  io.required("completion_tokens", r.completionTokens);
  io.optional("backend", r.backend);
});
// The benchmark's response has no fields of its own beyond the shared head.
constexpr auto mapCPUBenchResponse = sealed::inlineResponseWith([](auto&, auto&) {});
constexpr auto mapEmbeddingResponse =
    sealed::inlineResponseWith([](auto& io, auto& r) { io.required("token_count", r.tokenCount); });
constexpr auto mapRerankResponse =
    sealed::inlineResponseWith([](auto& io, auto& r) { io.required("query_count", r.queryCount); });

}  // namespace

// ---- Chat.
std::string_view errorDomain(SealedXPCMLXLLMContractError) noexcept { return "SealedXPCMLXLLMContractError"; }
std::string_view errorDescription(SealedXPCMLXLLMContractError e) noexcept {
  using E = SealedXPCMLXLLMContractError;
  // No default case, so a compiler can warn when a new enumerator lacks a text. A value outside
  // the enum falls through to the empty view.
  switch (e) {
    case E::malformedRequest: return "Sealed chat request is malformed";
    case E::invalidInput: return "Sealed chat input is invalid";
    case E::manifestMismatch: return "Sealed execution manifest does not match the chat job";
    case E::outputTooLarge: return "Sealed chat output is too large";
  }
  return {};
}

// The one kind here that names a model and the verified model store. The input limit is the
// plaintext cap plus 16 bytes (1,179,648 + 16 = 1,179,664) and has to stay in step with
// ciphertextMax of the request type. The output limit is likewise one chunk plus 16.
const sealed::ManifestRules SealedMLXLLMInput::kManifest{
    .workloadIDs = kChatWorkloads,
    .model = true,
    .transport = sealed::kVerifiedModelStore,
    .inputCiphertextMax = 1'179'664,
    .inputChunkBytes = 4'194'304,
    .outputMaximumMax = 4'194'320,
    .outputChunkBytes = 4'194'304,
    .taskIDFits = contracts::isModelScopedID,
};

std::string SealedMLXLLMInput::payloadJSON(std::string_view plaintext, std::string_view expectedModelID) {
  constexpr auto invalid = SealedXPCMLXLLMContractError::invalidInput;
  const Json object = sealed::parseObjectOr(plaintext, kPlaintextMaxBytes, invalid);
  // Size two together with both names present rules out any further key. This must come before the
  // lookups below, because operator[] on a const object does not handle a missing key.
  if (object.size() != 2 || !object.contains("model_id") || !object.contains("payload")) raise(invalid);
  const Json& modelID = object["model_id"];
  const Json& payload = object["payload"];
  // The type is tested before the value is read, since get would throw its own error for a
  // non-string instead of invalidInput. The id comparison is exact, including case.
  if (!modelID.is_string() || modelID.get<std::string>() != expectedModelID || !payload.is_object()) raise(invalid);
  std::string sorted;
  try {
    // The worker sees one byte form whatever the key order of the input.
    sorted = sealed::sortedJSON(payload);
  } catch (const std::exception&) {
    raise(invalid);
  }
  // The cap applies to the rewritten bytes, whose length can differ from the input's, for instance
  // when whitespace is dropped. It is separate from the plaintext cap checked while parsing.
  if (sorted.empty() || sorted.size() > XPCMLXLLMRequest::kPayloadMaxBytes) raise(invalid);
  return sorted;
}

XPCMLXLLMRequest SealedMLXLLMInput::request(std::string_view plaintext, const SealedExecutionManifest& manifest,
                                            const SealedXPCMLXLLMRequest& sealedRequest) {
  XPCMLXLLMRequest plain;
  plain.taskID = manifest.taskID;
  // The ids are taken from the manifest, never from the plaintext, whose model_id merely has to
  // agree. This must be set before payloadJSON runs, which compares against it.
  plain.modelID = manifest.modelID.value_or("");
  // The worker verifies the model snapshot, so it gets the model manifest.
  plain.signedManifestJSON = sealedRequest.signedModelManifestJSON;
  plain.payloadJSON = payloadJSON(plaintext, plain.modelID);
  return sealed::validatedPlain(std::move(plain), SealedXPCMLXLLMContractError::invalidInput);
}

contracts::Json SealedXPCMLXLLMResponse::toJson() const { return record_mapping::encode(*this, mapChatResponse); }
SealedXPCMLXLLMResponse SealedXPCMLXLLMResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<SealedXPCMLXLLMResponse>(object, mapChatResponse);
}

// ---- CPU benchmark.
std::string_view errorDomain(SealedXPCCPUBenchContractError) noexcept { return "SealedXPCCPUBenchContractError"; }
std::string_view errorDescription(SealedXPCCPUBenchContractError e) noexcept {
  using E = SealedXPCCPUBenchContractError;
  switch (e) {
    case E::malformedRequest: return "Sealed CPU benchmark request is malformed";
    case E::invalidInput: return "Sealed CPU benchmark input is invalid";
    case E::manifestMismatch: return "Sealed execution manifest does not match the CPU benchmark job";
    case E::outputTooLarge: return "Sealed CPU benchmark output is too large";
    case E::malformedResponse: return "Sealed CPU benchmark response is malformed";
  }
  return {};
}

// The benchmark's limits follow the same pattern: 65,536 + 16 bytes of input, and one 4,096-byte
// chunk + 16 of output. No input chunk size is named, so that rule keeps its default.
const sealed::ManifestRules SealedCPUBenchInput::kManifest{
    .workloadIDs = kCPUBenchWorkloads,
    .model = false,
    .transport = sealed::kMemoryMessages,
    .inputCiphertextMax = 65'552,
    .outputMaximumMax = kOutputMaximumBytes,
    .outputChunkBytes = 4'096,
    .taskIDFits = contracts::isTaskID,
};

void SealedCPUBenchInput::validate(std::string_view plaintext) {
  constexpr auto invalid = SealedXPCCPUBenchContractError::invalidInput;
  const Json object = sealed::parseObjectOr(plaintext, kPlaintextMaxBytes, invalid);
  // Both keys are optional, so an empty object passes without entering the loop. An unknown key
  // fits neither branch and is refused even when its value is null.
  for (const auto& [key, value] : object.items()) {
    const bool fits = (key == "model_id" && value.is_null()) ||
                      (key == "payload" && (value.is_null() || (value.is_object() && value.empty())));
    if (!fits) raise(invalid);
  }
}

XPCCPUBenchRequest SealedCPUBenchInput::request(std::string_view plaintext, const SealedExecutionManifest& manifest) {
  // The plaintext is checked although none of it is used, so a malformed input is still refused
  // instead of starting a benchmark.
  validate(plaintext);
  return sealed::validatedPlain(XPCCPUBenchRequest{manifest.taskID}, SealedXPCCPUBenchContractError::invalidInput);
}

contracts::Json SealedXPCCPUBenchResponse::toJson() const { return record_mapping::encode(*this, mapCPUBenchResponse); }
SealedXPCCPUBenchResponse SealedXPCCPUBenchResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<SealedXPCCPUBenchResponse>(object, mapCPUBenchResponse);
}

// ---- Embedding.
std::string_view errorDomain(SealedXPCEmbeddingContractError) noexcept { return "SealedXPCEmbeddingContractError"; }
std::string_view errorDescription(SealedXPCEmbeddingContractError e) noexcept {
  using E = SealedXPCEmbeddingContractError;
  switch (e) {
    case E::malformedRequest: return "Sealed embedding request is malformed";
    case E::invalidInput: return "Sealed embedding input is invalid";
    case E::manifestMismatch: return "Sealed execution manifest does not match the embedding job";
    case E::outputTooLarge: return "Sealed embedding output is too large";
  }
  return {};
}

// Input is capped at 1,048,576 + 16 bytes. The output maximum, 16,777,232, is one 16,777,216-byte
// chunk plus 16.
const sealed::ManifestRules SealedEmbeddingInput::kManifest{
    .workloadIDs = kEmbeddingWorkloads,
    .model = false,
    .transport = sealed::kMemoryMessages,
    .inputCiphertextMax = 1'048'592,
    .outputMaximumMax = kOutputMaximumBytes,
    .outputChunkBytes = 16'777'216,
    .taskIDFits = contracts::isTaskID,
};

std::vector<std::string> SealedEmbeddingInput::values(std::string_view plaintext) {
  constexpr auto invalid = SealedXPCEmbeddingContractError::invalidInput;
  // The cap is checked by hand before parsing because parseAnyJson is given no limit. The object
  // parser used by the other kinds does not fit here, as the top level may also be an array or a
  // string.
  if (plaintext.size() > kPlaintextMaxBytes) raise(invalid);
  const std::optional<Json> value = sealed::parseAnyJson(plaintext);
  if (!value) raise(invalid);
  std::optional<std::vector<std::string>> texts = sealed::stringsOrString(&*value);
  // A lookup that does not fit yields nullopt and the next shape is tried, so
  // {"payload":{"input":3},"input":["o"]} gives "o". A top-level array such as ["a",1] has no
  // fallback and is refused.
  if (!texts && value->is_object()) {
    const Json* payload = sealed::member(*value, "payload");
    texts = sealed::stringsOrString(payload != nullptr && payload->is_object() ? sealed::member(*payload, "input") : nullptr);
    if (!texts) texts = sealed::stringsOrString(sealed::member(*value, "input"));
    // A bare payload string comes last, so it counts only when input is absent or unusable:
    // {"payload":"s","input":5} gives "s".
    if (!texts && payload != nullptr && payload->is_string()) texts = std::vector<std::string>{payload->get<std::string>()};
  }
  if (!texts) raise(invalid);
  return sealed::validatedPlain(XPCEmbeddingRequest{"sealed_input", std::move(*texts)}, invalid).inputs;
}

XPCEmbeddingRequest SealedEmbeddingInput::request(std::string_view plaintext, const SealedExecutionManifest& manifest) {
  // The texts were already validated inside values under a placeholder id. This second pass is the
  // one that checks the real task id.
  return sealed::validatedPlain(XPCEmbeddingRequest{manifest.taskID, values(plaintext)},
                        SealedXPCEmbeddingContractError::invalidInput);
}

contracts::Json SealedXPCEmbeddingResponse::toJson() const { return record_mapping::encode(*this, mapEmbeddingResponse); }
SealedXPCEmbeddingResponse SealedXPCEmbeddingResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<SealedXPCEmbeddingResponse>(object, mapEmbeddingResponse);
}

// ---- Rerank.
std::string_view errorDomain(SealedXPCRerankContractError) noexcept { return "SealedXPCRerankContractError"; }
std::string_view errorDescription(SealedXPCRerankContractError e) noexcept {
  using E = SealedXPCRerankContractError;
  switch (e) {
    case E::malformedRequest: return "Sealed rerank request is malformed";
    case E::invalidInput: return "Sealed rerank input is invalid";
    case E::manifestMismatch: return "Sealed execution manifest does not match the rerank job";
    case E::outputTooLarge: return "Sealed rerank output is too large";
  }
  return {};
}

// Input and output share one limit here, 2,097,152 + 16 = 2,097,168 bytes, with the output in
// chunks of 2,097,152.
const sealed::ManifestRules SealedRerankInput::kManifest{
    .workloadIDs = kRerankWorkloads,
    .model = false,
    .transport = sealed::kMemoryMessages,
    .inputCiphertextMax = 2'097'168,
    .outputMaximumMax = kOutputMaximumBytes,
    .outputChunkBytes = 2'097'152,
    .taskIDFits = contracts::isTaskID,
};

XPCRerankRequest SealedRerankInput::request(std::string_view plaintext, std::string_view taskID) {
  constexpr auto invalid = SealedXPCRerankContractError::invalidInput;
  const Json outer = sealed::parseObjectOr(plaintext, kPlaintextMaxBytes, invalid);
  // When payload is an object, the lookups below see just its members, so a query beside it is not
  // found. The reference may point into outer, which therefore has to stay alive to the end.
  const Json& object = sealed::payloadObjectOr(outer);

  const Json* query = sealed::member(object, "query");
  if (query == nullptr || !query->is_string() || query->get_ref<const std::string&>().empty()) raise(invalid);
  std::optional<std::vector<std::string>> documents = sealed::stringArray(sealed::member(object, "documents"));
  // "texts" is tried when "documents" is missing or is not an array of strings:
  // {"documents":[1],"texts":["t"]} uses "t".
  if (!documents) documents = sealed::stringArray(sealed::member(object, "texts"));
  if (!documents || documents->empty()) raise(invalid);

  const auto count = static_cast<std::int64_t>(documents->size());
  // Without a usable key, all documents are ranked.
  std::int64_t topK = count;
  for (std::string_view key : {"top_n", "top_k"}) {
    const Json* value = sealed::member(object, key);
    // A value that is not an integer is passed over, not refused: with "top_n":"2" and "top_k":1
    // the result comes from top_k.
    if (value == nullptr || !value->is_number_integer()) continue;
    // Unsigned values past the signed range still mean "all documents".
    const std::int64_t v = value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX
                               ? INT64_MAX
                               : value->get<std::int64_t>();
    // With three documents, 100 becomes 3, while 0 and -4 become 1. For 18446744073709551615 v is
    // INT64_MAX and the result is 3; a direct signed conversion would give -1 and so 1.
    topK = std::max<std::int64_t>(1, std::min(count, v));
    // The first integer wins, so "top_n":2 with "top_k":1 gives 2.
    break;
  }
  // The documents are moved from here, so their count had to be taken earlier.
  return sealed::validatedPlain(XPCRerankRequest{std::string(taskID), query->get<std::string>(), std::move(*documents), topK},
                        invalid);
}

contracts::Json SealedXPCRerankResponse::toJson() const { return record_mapping::encode(*this, mapRerankResponse); }
SealedXPCRerankResponse SealedXPCRerankResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<SealedXPCRerankResponse>(object, mapRerankResponse);
}

}  // namespace tolvane
