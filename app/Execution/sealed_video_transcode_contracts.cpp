/*
 * Defines what two sealed video jobs, thumbnails and transcoding, accept and produce: the header
 * keys of their bundles, their manifest limits and their error texts. Each unpack gives its magic,
 * key map and a small callback to the shared sealed::unpackVideo, and the callback turns the
 * decoded VideoHeader into the plain request. The header functions run the same key maps in the
 * other direction, so reading and writing cannot drift apart. Transcoding also has an output side,
 * where resultDocument builds the JSON and pack has transcodeResultFits check it against the video
 * before the bundle is written.
 */
#include "app/Execution/sealed_video_transcode_contracts.h"

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_inline_input.h"

namespace tolvane {

using contracts::Json;
namespace fs = std::filesystem;

// The argument's value is ignored; its type alone selects the overload. The tests identify a
// failure by this string together with the number of the case, so changing either changes what
// callers observe.
std::string_view errorDomain(SealedXPCAVThumbnailContractError) noexcept { return "SealedXPCAVThumbnailContractError"; }
std::string_view errorDescription(SealedXPCAVThumbnailContractError e) noexcept {
  using Case = SealedXPCAVThumbnailContractError;
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // case added without a text.
  switch (e) {
    case Case::malformedRequest: return "Sealed thumbnail request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the thumbnail job";
    case Case::invalidInput: return "Sealed thumbnail input is invalid";
    case Case::malformedResponse: return "Sealed thumbnail response is malformed";
    case Case::outputTooLarge: return "Sealed thumbnail output is too large";
  }
  // Reached only for a value that is none of the enumerators; the caller then gets an empty view.
  return {};
}
std::string_view errorDomain(SealedXPCVTTranscodeContractError) noexcept { return "SealedXPCVTTranscodeContractError"; }
std::string_view errorDescription(SealedXPCVTTranscodeContractError e) noexcept {
  using Case = SealedXPCVTTranscodeContractError;
  switch (e) {
    case Case::malformedRequest: return "Sealed transcode request is malformed";
    case Case::manifestMismatch: return "Sealed execution manifest does not match the transcode job";
    case Case::invalidInput: return "Sealed transcode input is invalid";
    case Case::invalidOutput: return "Sealed transcode output is invalid";
    case Case::malformedResponse: return "Sealed transcode response is malformed";
    case Case::outputTooLarge: return "Sealed transcode output is too large";
  }
  return {};
}

namespace {

// Static storage keeps a span over this array valid for the whole run of the program.
constexpr std::string_view kThumbnailWorkloads[] = {"av_thumbnail"};
constexpr std::string_view kTranscodeWorkloads[] = {"vt_transcode"};

// One generic key list serves both directions: header() encodes with it and unpack() decodes with
// it. A key added here therefore changes the written and the accepted format together.
constexpr auto mapThumbnailHeader = [](auto& io, auto& r) {
  io.required("video_bytes", r.videoBytes);
  io.required("file_extension", r.fileExtension);
  io.required("thumbnail_count", r.thumbnailCount);
};
// Unlike the thumbnail map, this one requires a codec and a bitrate. The bitrate is required for
// ProRes input too, although the ProRes result document leaves it out.
constexpr auto mapTranscodeHeader = [](auto& io, auto& r) {
  io.required("video_bytes", r.videoBytes);
  io.required("file_extension", r.fileExtension);
  io.required("codec", r.codec);
  io.required("bitrate_kbps", r.bitrateKbps);
};
constexpr auto mapThumbnailResponse = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("output_descriptor", r.outputDescriptor);
  sealed::mapDurationAndEngine(io, r);
  io.required("thumbnail_count", r.thumbnailCount);
};

// Both jobs share the input limit of 2 GiB plus 131,072 bytes; only the workload list and the
// output limit differ.
sealed::ManifestRules videoFileRules(std::span<const std::string_view> workloads, std::int64_t outputMaximum) {
  return sealed::fileKindRules(workloads, {.inputCiphertextMax = 2'147'614'720, .outputMaximumMax = outputMaximum});
}

// The result document: six keys for ProRes, seven (with the bitrate) otherwise.
bool transcodeResultFits(const Json& r, std::uint64_t videoBytes) {
  // The codec is read first because it decides which key set the document must have. An unknown
  // codec such as "av1" falls into the seven-key branch and is then refused through `known`.
  const Json* codec = sealed::member(r, "codec");
  const bool prores = sealed::isString(codec, "prores");
  const bool known = prores || sealed::isString(codec, "h264") || sealed::isString(codec, "hevc");
  // The key sets must match exactly: a ProRes document with a bitrate fails, and so does an H.264
  // document without one.
  const bool keys = prores ? sealed::keysEqual(r, {"object", "engine", "codec", "output_bytes",
                                                   "output_duration_seconds", "usage"})
                           : sealed::keysEqual(r, {"object", "engine", "codec", "output_bytes",
                                                   "output_duration_seconds", "usage", "bitrate_kbps"});
  // output_bytes must equal the size of the video being packed, so a document saying 11 for a
  // 10-byte file is refused. For ProRes the bitrate range is skipped, since the key set has
  // already ruled that key out.
  return sealed::isString(sealed::member(r, "object"), "vt.transcode.result") &&
         sealed::isString(sealed::member(r, "engine"), "videotoolbox:xpc_v1") && known &&
         sealed::wholeNumber(sealed::member(r, "output_bytes")) == videoBytes && sealed::mediaDurationFits(r) && keys &&
         (prores || sealed::positiveIntegerIn(sealed::member(r, "bitrate_kbps"), 250, 100'000));
}

}  // namespace

// The output limit is kResultMaxBytes plus 4,096: 20,971,520 + 4,096 = 20,975,616.
const sealed::ManifestRules SealedAVThumbnailBundle::kManifest = videoFileRules(kThumbnailWorkloads, 20'975'616);
// The output limit is the output bundle's kVideoMaxBytes plus 131,072: 4,294,967,296 + 131,072 =
// 4,295,098,368.
const sealed::ManifestRules SealedVTTranscodeInputBundle::kManifest = videoFileRules(kTranscodeWorkloads, 4'295'098'368);

sealed::UnpackedFile<XPCAVThumbnailRequest> SealedAVThumbnailBundle::unpack(const fs::path& plaintext,
                                                                            const std::string& taskID,
                                                                            const fs::path& directory) {
  using Error = SealedXPCAVThumbnailContractError;
  return sealed::unpackVideo<XPCAVThumbnailRequest, Error>(
      plaintext, kMagic, mapThumbnailHeader, directory, kFilePrefix, [&](const sealed::VideoHeader& h) {
        // Guards the lower bound only, so a count of 0 stops here. The upper bound is not applied
        // in this callback.
        sealed::requirePositive<Error>(h.thumbnailCount);
        return XPCAVThumbnailRequest{taskID, h.fileExtension, h.thumbnailCount};
      });
}

sealed::UnpackedFile<XPCVTTranscodeRequest> SealedVTTranscodeInputBundle::unpack(const fs::path& plaintext,
                                                                                 const std::string& taskID,
                                                                                 const fs::path& directory) {
  using Error = SealedXPCVTTranscodeContractError;
  // Error is passed as a template argument so that the shared helper raises from this job's own
  // enum.
  return sealed::unpackVideo<XPCVTTranscodeRequest, Error>(
      plaintext, kMagic, mapTranscodeHeader, directory, kFilePrefix, [&](const sealed::VideoHeader& h) {
        // Compared exactly: the plain request does not carry the extension.
        if (h.fileExtension != "mov" && h.fileExtension != "mp4" && h.fileExtension != "m4v")
          contracts::raise(Error::invalidInput);
        // Applies to ProRes as well, whose header must also carry a bitrate.
        sealed::requirePositive<Error>(h.bitrateKbps);
        return XPCVTTranscodeRequest{taskID, h.codec, h.bitrateKbps};
      });
}

// Writes just the mapped keys; other VideoHeader fields, such as the bitrate, are dropped. Nothing
// is range-checked here, so a header can be written that unpack refuses.
std::string SealedAVThumbnailBundle::header(const sealed::VideoHeader& header) {
  return contracts::encodeJson(record_mapping::encode(header, mapThumbnailHeader));
}
std::string SealedVTTranscodeInputBundle::header(const sealed::VideoHeader& header) {
  return contracts::encodeJson(record_mapping::encode(header, mapTranscodeHeader));
}

std::string SealedVTTranscodeOutputBundle::resultDocument(std::string_view codec, std::uint64_t outputBytes,
                                                          double outputDurationSeconds, std::int64_t bitrateKbps) {
  // Minutes are derived from the duration, so 120 seconds gives a usage of 2.0. The codec and the
  // sizes are taken as given; pack is where they are checked.
  Json document = {
      {"object", "vt.transcode.result"},
      {"engine", "videotoolbox:xpc_v1"},
      {"codec", codec},
      {"output_bytes", outputBytes},
      {"output_duration_seconds", outputDurationSeconds},
      {"usage", {{"minutes", outputDurationSeconds / 60}}},
  };
  // For ProRes the bitrate argument is ignored, which keeps the document to the six keys that
  // transcodeResultFits expects.
  if (codec != "prores") document["bitrate_kbps"] = bitrateKbps;
  return sealed::sortedJSON(document);
}

void SealedVTTranscodeOutputBundle::pack(std::string_view resultJSON, const fs::path& video,
                                         const fs::path& destination) {
  // The document limit and the video limit are separate. transcodeResultFits is handed over as a
  // callback and ties the two parts together by comparing output_bytes with the video's size.
  sealed::packCheckedOutputBundle(kMagic, resultJSON, kResultMaxBytes, video, kVideoMaxBytes, destination,
                                  SealedXPCVTTranscodeContractError::invalidOutput, transcodeResultFits);
}

Json SealedXPCAVThumbnailResponse::toJson() const { return record_mapping::encode(*this, mapThumbnailResponse); }
SealedXPCAVThumbnailResponse SealedXPCAVThumbnailResponse::fromJson(const Json& object) {
  return record_mapping::decode<SealedXPCAVThumbnailResponse>(object, mapThumbnailResponse);
}

}  // namespace tolvane
