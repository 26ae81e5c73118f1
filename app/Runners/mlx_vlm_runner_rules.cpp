/*
 * Turns a task's JSON and image blobs into a bounded request for a vision model, and turns the
 * response into a task result. On the plain path, promptOf and readControls read a payload such as
 * taskPayload builds, makeRequest copies their values into the request, boundedInput and
 * writeBoundedInput put the images in a private file, and plainResult checks the answer. On the
 * sealed path, size checks cover the manifest and input, checkedSealedOutput checks the response
 * against its output file, and sealedResult wraps it. The functions share no mutable state.
 * Refused input throws RunnerError, while a response that contradicts its task or file goes to
 * malformedResponse.
 */
#include "app/Runners/mlx_vlm_runner_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/sealed_inline_input.h"
#include "app/Execution/vision_ocr_contract.h"
#include "app/Runners/model_request.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/Models/model_resource_profile.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/sealed_result.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane::vlm_runner {
namespace {

constexpr sealed::NumberReading kNumbersOnly{.booleans = false};

bool isBlankCharacter(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Narrows the half-open range [first, last) from both ends. "  hi\n" gives first 2 and last 4, so
// substr(2, 2) is "hi"; all-blank text makes the two meet and yields an empty string.
std::string trimmed(const std::string& text) {
  std::size_t first = 0, last = text.size();
  while (first < last && isBlankCharacter(text[first])) ++first;
  while (last > first && isBlankCharacter(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// "max_pixels" may also come as a decimal string.
std::optional<std::int64_t> pixelBudget(const json::Json* value) {
  if (value != nullptr && value->is_string()) {
    const std::string& text = value->get<std::string>();
    // Eighteen digits always fit in 64 bits, so stoll below cannot overflow and throw. The empty
    // test is separate because find_first_not_of also reports npos for an empty string. A sign,
    // space or decimal point leaves the budget unset.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    // Wrapped as JSON again so that the string form passes through the same clamp as the number
    // form.
    const json::Json number = static_cast<std::int64_t>(std::stoll(text));
    return sealed::clampedMaxPixels(&number, kNumbersOnly);
  }
  return sealed::clampedMaxPixels(value, kNumbersOnly);
}

[[noreturn]] void malformedResponse() { contracts::raise(XPCMLXVLMContractError::malformedResponse); }

// Shared by the plain and sealed results, so both meter under the same three keys.
std::map<std::string, double> metering(std::int64_t images, std::int64_t tokensIn, std::int64_t tokensOut) {
  return {{"images", static_cast<double>(images)},
          {"tokens_in", static_cast<double>(tokensIn)},
          {"tokens_out", static_cast<double>(tokensOut)}};
}

}  // namespace

// Absent, unparsable or non-object input gives an empty object instead of an error; promptOf then
// refuses it for want of a prompt.
json::Json taskPayload(const std::optional<std::string>& inlineInputJSON) {
  json::Json out = json::Json::object();
  if (!inlineInputJSON) return out;
  json::Json parsed;
  try {
    parsed = json::parse(*inlineInputJSON);
  } catch (const std::exception&) {
    return out;
  }
  if (!parsed.is_object()) return out;
  out = parsed;
  // Nested keys fill gaps and never override the top level:
  // {"prompt":"a","payload":{"prompt":"b","seed":3}} keeps prompt "a" and gains seed 3. The loop
  // walks parsed while writing to out, a separate copy, so the insertions cannot disturb the
  // iteration.
  if (const json::Json* nested = sealed::member(parsed, "payload"); nested != nullptr && nested->is_object()) {
    for (const auto& [key, value] : nested->items())
      if (!out.contains(key)) out[key] = value;
  }
  return out;
}

// A blank prompt is refused just like a missing or non-string one, and callers get the trimmed
// text.
std::string promptOf(const json::Json& payload) {
  const json::Json* value = sealed::member(payload, "prompt");
  const std::string prompt = value != nullptr && value->is_string() ? trimmed(value->get<std::string>()) : std::string();
  if (prompt.empty()) throw RunnerError::executionFailed("input_rejected: mlx_vlm requires 'prompt' (string) in the payload");
  return prompt;
}

std::optional<double> clampedOptional(const json::Json* value, double lo, double hi) {
  return sealed::boundedNumber(value, lo, hi, kNumbersOnly);
}

Controls readControls(const json::Json& payload) {
  const auto at = [&](std::string_view key) { return sealed::member(payload, key); };
  Controls c;
  // After the value come the fallback, the low end and the high end. MLXVLMRunner::tokenLimit
  // promises the same 512 and 16 to 8,192 for progress, so the two must change together.
  c.maxTokens = sealed::clampedInteger(at("max_tokens"), 512, 16, 8'192, kNumbersOnly);
  c.temperature = sealed::clampedNumber(at("temperature"), 0.7, 0, 2, kNumbersOnly);
  // This and the two penalties stay optional, with no default supplied here, unlike the
  // temperature.
  c.topP = clampedOptional(at("top_p"), 0, 1);
  c.presencePenalty = clampedOptional(at("presence_penalty"), -2, 2);
  c.frequencyPenalty = clampedOptional(at("frequency_penalty"), -2, 2);
  c.seed = sealed::truncatedInteger(at("seed"), false);
  // Kept as sent (empty ones dropped): the request's own check refuses more
  // than four or one over 256 bytes.
  c.stopSequences = sealed::stringsOrString(at("stop")).value_or(std::vector<std::string>{});
  std::erase_if(c.stopSequences, [](const std::string& s) { return s.empty(); });
  c.maxPixels = pixelBudget(at("max_pixels"));
  return c;
}

// A control added to readControls must also be copied here, or it is parsed and never sent.
XPCMLXVLMRequest makeRequest(const std::string& taskID, const std::string& catalogModelID,
                             const std::string& signedManifestJSON, const std::string& prompt, const Controls& c,
                             std::optional<std::int64_t> residentIdleSeconds) {
  return modelRequest<XPCMLXVLMRequest>(taskID, catalogModelID, signedManifestJSON, [&](XPCMLXVLMRequest& r) {
    r.prompt = prompt;
    r.maxTokens = c.maxTokens;
    r.temperature = c.temperature;
    r.topP = c.topP;
    r.presencePenalty = c.presencePenalty;
    r.frequencyPenalty = c.frequencyPenalty;
    r.seed = c.seed;
    r.stopSequences = c.stopSequences;
    r.maxPixels = c.maxPixels;
    r.residentIdleSeconds = residentIdleSeconds;
  });
}

// Checks the image count before building any documents, then encodes the images in blob order
// beside an empty JSON object.
std::vector<std::uint8_t> boundedInput(const std::vector<InputBlob>& blobs) {
  if (blobs.empty()) throw RunnerError::executionFailed("input_rejected: No image data found in input");
  if (blobs.size() > kMaxImages)
    throw RunnerError::executionFailed("input_rejected: MLX VLM accepts at most " + std::to_string(kMaxImages) +
                                       " images per task");
  std::vector<XPCVisionOCRPayload::Document> documents;
  documents.reserve(blobs.size());
  for (const InputBlob& blob : blobs) documents.push_back({blob.filename, blob.bytes});
  std::vector<std::uint8_t> encoded;
  const auto tooLarge = [] {
    return RunnerError::executionFailed("input_rejected: MLX VLM input exceeds the 100 MiB worker limit");
  };
  try {
    encoded = XPCVisionOCRPayload::encode(json::Json::object(), documents);
  } catch (const contracts::KindContractError<XPCVisionOCRContractError>& e) {
    // The payload writer measures the whole encoding against the same limit.
    if (e.kind() == XPCVisionOCRContractError::inputTooLarge) throw tooLarge();
    throw RunnerError::executionFailed("input_rejected: MLX VLM input exceeds its bounded worker envelope");
  } catch (const std::exception&) {
    throw RunnerError::executionFailed("input_rejected: MLX VLM input exceeds its bounded worker envelope");
  }
  // Repeated against this runner's own constant, so the cap on the returned bytes does not depend
  // on the encoder's limit.
  if (encoded.size() > kMaxInputBytes) throw tooLarge();
  return encoded;
}

// On success the file is left in place and its removal falls to the caller; a failed write or sync
// removes it here.
std::filesystem::path writeBoundedInput(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / ("tv-xpc-mlx-vlm-input-" + Uuid::random().uppercase());
  const auto failed = [&] {
    ::unlink(path.c_str());
    return RunnerError::executionFailed("Could not prepare bounded MLX VLM input");
  };
  // O_EXCL makes the open fail if the name exists, so the bytes never land in another file, and
  // 0600 keeps other users out. An open failure throws without going through failed(), whose
  // unlink could otherwise delete a file this call did not create.
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw RunnerError::executionFailed("Could not prepare bounded MLX VLM input");
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A write may be partial: if 4 of 10 bytes go out, the next pass starts at offset 4 with 6
    // left. A zero return counts as failure, so the loop cannot spin.
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw failed();
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) throw failed();
  return path;
}

// The request's demand outranks the runner's setting, so requireCached wins when both are set.
StagingMode stagingMode(bool verifiedCacheOnlyRequested, bool runnerVerifiedCacheOnly) {
  if (verifiedCacheOnlyRequested) return StagingMode::requireCached;
  if (runnerVerifiedCacheOnly) return StagingMode::verifyCached;
  return StagingMode::seed;
}

bool canRun(const CapabilityProfile& profile, const ServedCatalogStore::IdSet& served) {
  if (profile.memoryGB <= 15 || served.empty()) return false;
  // Falls back to the logical CPU count when no GPU core count is known.
  const std::int64_t cores = profile.gpu.cores > 0 ? profile.gpu.cores : profile.cpu.logical;
  // Ten or more cores pass without a look at individual models. With fewer, at least one catalog
  // model must be served, have a resource profile and show no block reason.
  if (cores > 9) return true;
  if (!profile.catalogModelIds) return false;
  const auto& profiles = GeneratedModelResourceProfiles::profiles();
  for (const std::string& id : *profile.catalogModelIds) {
    if (served.count(id) == 0) continue;
    const auto found = profiles.find(id);
    if (found == profiles.end()) continue;
    // The shift turns gigabytes into bytes: 16 << 30 is 17,179,869,184.
    if (!found->second.hardwareBlockReason(profile.memoryGB << 30, cores)) return true;
  }
  return false;
}

// Unparsable JSON or an unexpected "engine" value costs just the in-house label; the result itself
// is not refused here.
std::string reportedEngine(const XPCMLXVLMResponse& response) {
  if (response.modelID != "glm-ocr") return kPlainEngine;
  try {
    const json::Json document = json::parse(response.inlineResultJSON);
    const json::Json* engine = document.is_object() ? sealed::member(document, "engine") : nullptr;
    if (engine != nullptr && engine->is_string() && engine->get<std::string>() == "nerrin:xpc_no_network")
      return kInHouseEngine;
  } catch (const std::exception&) {
  }
  return kPlainEngine;
}

RunnerResult plainResult(const XPCMLXVLMResponse& response, const std::string& taskID,
                         const std::string& catalogModelID) {
  response.validate();
  // An answer carrying another task's or model's id must not be recorded under this one.
  if (response.taskID != taskID || response.modelID != catalogModelID) malformedResponse();
  return RunnerResult::inlineResult(taskID, response.durationSeconds, reportedEngine(response),
                                    response.inlineResultJSON,
                                    metering(response.imageCount, response.promptTokens, response.completionTokens));
}

void checkSealedManifestSize(std::string_view signedManifestJSON) {
  if (signedManifestJSON.size() > kSealedManifestMaxBytes)
    throw RunnerError::executionFailed("Sealed MLX VLM manifest exceeds its cap");
}

void checkSealedInputSize(std::uint64_t bytes) {
  if (bytes < kSealedInputMinBytes || bytes > kSealedInputMaxBytes)
    throw RunnerError::executionFailed("Sealed MLX VLM input exceeds its cap");
}

// Requires a regular file, since a pipe or socket has no dependable size. The sign is tested
// before the cast, which would turn a negative size into a huge one. The cap also bounds the
// buffer checkedSealedOutput allocates.
std::uint64_t fileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxMeasuredFileBytes)
    malformedResponse();
  return static_cast<std::uint64_t>(st.st_size);
}

std::string checkedSealedOutput(const SealedXPCMLXVLMResponse& r, const std::string& taskID, int outputFd) {
  // The finite test is needed beside the sign test because NaN < 0 is false. Token counts may be
  // zero, but at least one image must have been counted.
  if (r.taskID != taskID || r.engineUsed != kSealedEngine || !std::isfinite(r.durationSeconds) ||
      r.durationSeconds < 0 || r.imageCount <= 0 || r.promptTokens < 0 || r.completionTokens < 0)
    malformedResponse();
  r.outputDescriptor.validate();
  const std::uint64_t size = fileSize(outputFd);
  if (size != static_cast<std::uint64_t>(r.outputDescriptor.ciphertextBytes)) malformedResponse();
  std::string bytes(size, '\0');
  std::size_t read = 0;
  while (read < size) {
    // pread takes an explicit offset, so the descriptor's current position neither matters nor
    // moves.
    const ssize_t n = ::pread(outputFd, bytes.data() + read, size - read, static_cast<off_t>(read));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "sealed output");
    // End of file before size bytes means the file shrank; the comparison after the loop refuses
    // it.
    if (n == 0) break;
    read += static_cast<std::size_t>(n);
  }
  // The file changed under us, or grew past what the descriptor says.
  char extra = 0;
  // For a 100-byte file the probe reads at offset 100 and must return 0; a 1 means extra data and
  // a -1 a failed read, and both are refused.
  if (read != size || ::pread(outputFd, &extra, 1, static_cast<off_t>(size)) != 0) malformedResponse();
  return bytes;
}

// Makes no checks of its own, so the response should already have passed checkedSealedOutput. The
// call is qualified because this function hides the shared helper of the same name.
RunnerResult sealedResult(const SealedXPCMLXVLMResponse& response, const std::string& taskID, std::string resultURI) {
  return tolvane::sealedResult(response, taskID, std::move(resultURI), "application/json",
                               metering(response.imageCount, response.promptTokens, response.completionTokens));
}

}  // namespace tolvane::vlm_runner
