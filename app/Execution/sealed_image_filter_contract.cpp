/*
 * Turns decrypted image filter input into a validated request plus its images, and packs the
 * result JSON into an output bundle. Decoding goes from size to payload, options, single
 * operations and finally the request as a whole, with the failures it maps reported as
 * invalidInput. Encoding checks the result and image count before building the header, then checks
 * the sizes of the header and the packed bundle.
 */
#include "app/Execution/sealed_image_filter_contract.h"

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_inline_input.h"

namespace tolvane {

using contracts::Json;

std::string_view errorDomain(SealedXPCImageFilterContractError) noexcept { return "SealedXPCImageFilterContractError"; }
std::string_view errorDescription(SealedXPCImageFilterContractError e) noexcept {
  using Case = SealedXPCImageFilterContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed image filter request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the image filter job";
    case Case::invalidInput: return "Sealed image filter input is invalid";
    case Case::invalidOutput: return "Sealed image filter output is invalid";
    case Case::malformedResponse: return "Sealed image filter response is malformed";
    case Case::outputTooLarge: return "Sealed image filter output is too large";
  }
  return {};
}

namespace {

constexpr std::string_view kImageFilterWorkloads[] = {"image_filter"};
constexpr std::size_t kMaxOperations = 8;


}  // namespace

const sealed::ManifestRules SealedImageFilterInput::kManifest =
    sealed::fileKindRules(kImageFilterWorkloads, {.inputCiphertextMax = 104'988'672, .outputMaximumMax = 20'987'904});

SealedImageFilterInput::Decoded SealedImageFilterInput::decode(std::string_view plaintext, const std::string& taskID) {
  constexpr auto invalid = SealedXPCImageFilterContractError::invalidInput;
  if (plaintext.size() > kPlaintextMaxBytes) contracts::raise(invalid);
  Decoded out;
  out.bundle = sealed::decodeImagePayload(plaintext, invalid);
  const Json* ops = sealed::member(out.bundle.options, "ops");
  // The key check stands first so that ops is dereferenced after the options are known to hold
  // exactly that key. Zero or nine operations are refused; one to eight go on.
  if (!sealed::keysEqual(out.bundle.options, {"ops"}) || !ops->is_array() || ops->empty() ||
      ops->size() > kMaxOperations)
    contracts::raise(invalid);
  out.request.taskID = taskID;
  for (const Json& op : *ops) {
    if (!sealed::keysEqual(op, {"op", "amount"})) contracts::raise(invalid);
    // JSON errors from a single operation are translated to the contract's own error; other
    // exception types leave this block unchanged.
    try {
      out.request.operations.push_back(XPCImageFilterOperation::fromJson(op));
    } catch (const json::JsonError&) {
      contracts::raise(invalid);
    }
  }
  // Runs after the loop because it judges the complete request, with task ID and operations filled
  // in.
  out.request = sealed::validatedPlain(std::move(out.request), invalid);
  return out;
}

std::string SealedImageFilterOutput::encode(std::string_view inlineResultJSON, std::int64_t imageCount) {
  constexpr auto invalid = SealedXPCImageFilterContractError::invalidOutput;
  if (inlineResultJSON.empty() || inlineResultJSON.size() > kResultMaxBytes || imageCount < 1 || imageCount > kMaxImages)
    contracts::raise(invalid);
  // The image count is written twice, as image_count and as usage.images, and both must agree.
  // payload_bytes is the result's length in bytes, not characters.
  const Json header = {
      {"content_type", "application/json"},
      {"engine", "core-image:xpc_v1"},
      {"image_count", imageCount},
      {"object", "image.filter.result"},
      {"payload_bytes", inlineResultJSON.size()},
      {"usage", {{"images", imageCount}}},
  };
  const std::string headerText = sealed::sortedJSON(header);
  if (headerText.size() > kHeaderMaxBytes) contracts::raise(invalid);
  const std::string_view payloads[] = {inlineResultJSON};
  std::string bundle = sealed::packInputBundle(kMagic, headerText, payloads);
  // The bundle limit is 12 + 4'096 + 20'971'520 = 20'975'628 bytes, which stays below the
  // manifest's output maximum of 20'987'904.
  if (bundle.size() > kBundleMaxBytes) contracts::raise(invalid);
  return bundle;
}


}  // namespace tolvane
