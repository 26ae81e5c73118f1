/*
 * Turns a decrypted composition bundle into a plain request with its clip files, and packs the
 * joined video behind a checked result document. On the way in, the header and declared sizes are
 * checked first, then compared with the payloads, and files are written last. On the way out, the
 * document is built from the figures of the finished video and checked again against the video
 * when it is packed.
 */
#include "app/Execution/sealed_media_composition_contract.h"

#include <algorithm>
#include <cmath>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_inline_input.h"

namespace tolvane {

using contracts::Json;
namespace fs = std::filesystem;

std::string_view errorDomain(SealedXPCAVComposeContractError) noexcept { return "SealedXPCAVComposeContractError"; }
std::string_view errorDescription(SealedXPCAVComposeContractError e) noexcept {
  using Case = SealedXPCAVComposeContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed media composition request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the media composition job";
    case Case::invalidInput: return "Sealed media composition input is invalid";
    case Case::invalidOutput: return "Sealed media composition output is invalid";
    case Case::inputTooLarge: return "Sealed media composition input is too large";
    case Case::malformedResponse: return "Sealed media composition response is malformed";
    case Case::outputTooLarge: return "Sealed media composition output is too large";
  }
  // Reached only for a value outside the enum, since every case returns above.
  return {};
}

namespace {

constexpr std::string_view kComposeWorkloads[] = {"av_compose"};
// Shared by the input header and the result document, so both sides accept the same range of 1 to
// 8 clips.
constexpr std::size_t kMaxClips = 8;
constexpr std::int64_t kMaxEdge = 65'535;


std::string_view contentTypeOf(std::string_view preset) {
  return preset == "passthrough" ? "video/quicktime" : "video/mp4";
}

// Passed to the packing helper as its check of the document. The key set is compared first, so the
// lookups that follow find their keys.
bool composeResultFits(const Json& r, std::uint64_t videoBytes) {
  if (!sealed::keysEqual(r, {"object", "engine", "op", "clip_count", "preset", "content_type", "output_bytes",
                             "output_duration_seconds", "width", "height", "usage"}))
    return false;
  const auto clips = sealed::wholeNumber(&r["clip_count"]);
  const auto bytes = sealed::wholeNumber(&r["output_bytes"]);
  const auto width = sealed::wholeNumber(&r["width"]);
  const auto height = sealed::wholeNumber(&r["height"]);
  const Json& preset = r["preset"];
  const bool presetKnown = sealed::isString(&preset, "high") || sealed::isString(&preset, "passthrough");
  // The order matters: presetKnown has to hold before the preset is read as a string. A byte count
  // that is not a whole number yields an empty optional, which never equals the size of the video.
  return sealed::isString(&r["object"], "av.compose.result") && sealed::isString(&r["engine"], "avfoundation:xpc_v1") &&
         sealed::isString(&r["op"], "concat") && clips && *clips >= 1 && *clips <= kMaxClips && presetKnown &&
         sealed::isString(&r["content_type"], contentTypeOf(preset.get<std::string>())) && bytes == videoBytes &&
         width && *width <= kMaxEdge && height && *height <= kMaxEdge && sealed::mediaDurationFits(r);
}

}  // namespace

// Both caps lie 131,072 bytes above the 4,294,967,296 bytes allowed for the clips and for the
// video, leaving room for what is stored around them.
const sealed::ManifestRules SealedAVComposeInputBundle::kManifest =
    sealed::fileKindRules(kComposeWorkloads, {.inputCiphertextMax = 4'295'098'368,
        .outputMaximumMax = 4'295'098'368});

SealedAVComposeInputBundle::Decoded SealedAVComposeInputBundle::unpack(const fs::path& plaintext,
                                                                       const std::string& taskID,
                                                                       const fs::path& rootDirectory) {
  constexpr auto invalid = SealedXPCAVComposeContractError::invalidInput;
  // An optional lets the bundle be opened inside the fault-reporting call and still be used after
  // it.
  std::optional<sealed::InputBundle> bundle;
  sealed::reportingBundleFaults(invalid, [&] {
    bundle.emplace(sealed::InputBundle::open(plaintext, {kMagic, kHeaderMaxBytes, kTotalMaxBytes}));
  });
  const Json& h = bundle->header();
  if (!sealed::keysEqual(h, {"clips", "preset", "mute"})) contracts::raise(invalid);
  const Json& clips = h["clips"];
  // The types are settled here so that the conversions below cannot throw an error of another
  // kind.
  if (!clips.is_array() || clips.empty() || clips.size() > kMaxClips || !h["preset"].is_string() ||
      !h["mute"].is_boolean())
    contracts::raise(invalid);
  XPCAVComposeRequest plain;
  plain.taskID = taskID;
  plain.preset = h["preset"].get<std::string>();
  plain.mute = h["mute"].get<bool>();
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> extensions;
  std::uint64_t total = 0;
  for (const Json& clip : clips) {
    const Json* end = sealed::member(clip, "end_seconds");
    // Three keys are required and "end_seconds" may be added; anything else, such as "speed", is
    // refused.
    const bool keys = clip.is_object() && clip.contains("video_bytes") && clip.contains("file_extension") &&
                      clip.contains("start_seconds") &&
                      sealed::keysWithin(clip, {"video_bytes", "file_extension", "start_seconds", "end_seconds"});
    if (!keys) contracts::raise(invalid);
    const auto bytes = sealed::exactPositiveInteger(sealed::member(clip, "video_bytes"));
    const std::optional<std::string> extension = sealed::firstString(clip, {"file_extension"});
    const auto start = sealed::finiteNumber(sealed::member(clip, "start_seconds"));
    // A missing end and a malformed one both give an empty value. The pointer tells them apart
    // below: no key means no end was given, while "9" as a string is refused.
    const auto endValue = end != nullptr ? sealed::finiteNumber(end) : std::nullopt;
    if (!bytes || *bytes > kClipMaxBytes || !extension ||
        (*extension != "mov" && *extension != "mp4" && *extension != "m4v") || !start || (end != nullptr && !endValue))
      contracts::raise(invalid);
    // At most eight clips of at most 2 GiB are added, so the sum cannot overflow. Two clips of 2
    // GiB reach exactly 4 GiB and pass; a third of one byte raises inputTooLarge.
    total += *bytes;
    if (total > kTotalMaxBytes) contracts::raise(SealedXPCAVComposeContractError::inputTooLarge);
    sizes.push_back(*bytes);
    extensions.push_back(*extension);
    plain.clips.push_back({*start, endValue});
  }
  // Until here the sizes were only claims in the header; this holds them against the payloads
  // actually present.
  sealed::reportingBundleFaults(invalid, [&] { bundle->requirePayloads(sizes); });
  // Applies the rules of the plain request, and reports a breach as invalidInput like the other
  // input faults.
  plain = sealed::validatedPlain(std::move(plain), invalid);
  // Runs after all the checks, so a refused header leaves nothing on disk. Names combine the index
  // from 0 with the listed extension: a second clip of type m4v becomes "clip-1.m4v".
  sealed::ExtractedDirectory files = sealed::reportingBundleFaults(invalid, [&] {
    return sealed::extractIntoPrivateDirectory(
        *bundle, sizes, rootDirectory, "tv-sealed-av-compose",
        [&](std::size_t i) { return "clip-" + std::to_string(i) + "." + extensions[i]; }, [](const fs::path&) {});
  });
  return Decoded{std::move(plain), std::move(files.files), std::move(files.directory)};
}

// The content type and minutes are derived rather than passed in, so they agree with the preset
// and duration: 90 seconds give 1.5 minutes.
std::string SealedAVComposeOutputBundle::resultDocument(const Result& r) {
  const Json document = {
      {"object", "av.compose.result"},
      {"engine", "avfoundation:xpc_v1"},
      {"op", "concat"},
      {"clip_count", r.clipCount},
      {"preset", r.preset},
      {"content_type", contentTypeOf(r.preset)},
      {"output_bytes", r.outputBytes},
      {"output_duration_seconds", r.outputDurationSeconds},
      {"width", r.width},
      {"height", r.height},
      {"usage", {{"minutes", r.outputDurationSeconds / 60}}},
  };
  return sealed::sortedJSON(document);
}

// The raw document is taken as text and checked by composeResultFits against the size of the
// video, so a document that claims 11 bytes for a 10-byte file raises invalidOutput.
void SealedAVComposeOutputBundle::pack(std::string_view resultJSON, const fs::path& video, const fs::path& destination) {
  sealed::packCheckedOutputBundle(kMagic, resultJSON, kResultMaxBytes, video, kVideoMaxBytes, destination,
                                  SealedXPCAVComposeContractError::invalidOutput, composeResultFits);
}


}  // namespace tolvane
