// The audio bundles of the sealed speech kinds: one audio file behind a JSON
// header of at most 1,024 bytes, copied into a private file in pieces. Each
// kind gives its header mapping and builds its plain request from the header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_frame.h"

namespace tolvane::sealed {

inline constexpr std::uint32_t kAudioHeaderMaxBytes = 1'024;
inline constexpr std::uint64_t kAudioMaxBytes = 524'288'000;
// The manifest's input cap of the audio kinds: the audio and its sealing
// (500 MiB + 128 KiB). Their runners download with the general sealed-file
// purpose, whose smaller cap is the one that binds in practice.
inline constexpr std::int64_t kAudioCiphertextMax = 524'419'072;

// Every key an audio header may carry; a kind's mapping names its own.
struct AudioHeader {
  std::uint64_t audioBytes = 0;
  std::string modelID;
  std::string fileExtension;
  std::string format;                   // subtitles
  std::optional<std::string> language;  // speech recognition, optional
  std::string localeID;                 // on-device transcription
  std::optional<std::int64_t> numberOfSpeakers;  // diarization, optional
};

template <class Plain>
struct UnpackedFile {
  Plain request;
  std::filesystem::path file;  // the caller's to remove
};

// One media file behind a JSON header: container and exact key set, the
// declared length `Header::*bytes` within 1..layout.payloadMaxBytes and filling
// the file exactly, the kind's `build(header, rawHeader)`, the plain request's
// own validate(), then the file copied to "<prefix>-<UUID>.<fileExtension>".
// Every fault is the kind's invalidInput, and no file is left behind on failure.
template <class Plain, class Error, class Header, class Mapping, class Build>
UnpackedFile<Plain> unpackOneFile(const std::filesystem::path& plaintext, const BundleLayout& layout,
                                  const Mapping& mapping, std::uint64_t Header::*bytes,
                                  const std::filesystem::path& directory, std::string_view prefix, const Build& build) {
  constexpr auto invalid = Error::invalidInput;
  std::optional<InputBundle> bundle;
  Header header;
  reportingBundleFaults(invalid, [&] {
    bundle.emplace(InputBundle::open(plaintext, layout));
    static const record_mapping::KeySet keys = record_mapping::keysOf<Header>(mapping);
    bundle->requireHeaderKeys(keys);
    header = record_mapping::decode<Header>(bundle->header(), mapping);
  });
  const std::uint64_t declared[] = {header.*bytes};
  if (declared[0] < 1 || declared[0] > layout.payloadMaxBytes) contracts::raise(invalid);
  reportingBundleFaults(invalid, [&] { bundle->requirePayloads(declared); });
  // The raw header too, for rules a mapping cannot state (a present key's type).
  Plain request = build(header, bundle->header());
  try {
    request.validate();
  } catch (const contracts::ContractError&) {
    contracts::raise(invalid);
  }
  const std::filesystem::path file = reportingBundleFaults(
      invalid, [&] { return bundle->extractNext(declared[0], directory, prefix, "." + header.fileExtension); });
  bundle->keep();
  return {std::move(request), file};
}

template <class Plain>
using UnpackedAudio = UnpackedFile<Plain>;

// The audio kinds: a header of at most 1,024 bytes and up to 500 MiB of audio;
// when `expectedModelID` is given the header's model must equal it.
template <class Plain, class Error, class Mapping, class Build>
UnpackedAudio<Plain> unpackAudio(const std::filesystem::path& plaintext, std::string_view magic,
                                 const Mapping& mapping, std::optional<std::string_view> expectedModelID,
                                 const std::filesystem::path& directory, std::string_view prefix, const Build& build) {
  return unpackOneFile<Plain, Error, AudioHeader>(
      plaintext, {magic, kAudioHeaderMaxBytes, kAudioMaxBytes}, mapping, &AudioHeader::audioBytes, directory, prefix,
      [&](const AudioHeader& header, const contracts::Json& raw) {
        if (expectedModelID && header.modelID != *expectedModelID) contracts::raise(Error::invalidInput);
        return build(header, raw);
      });
}

// Key runs of the audio headers, in wire order.
inline constexpr auto mapAudioBytes = [](auto& io, auto& r) { io.required("audio_bytes", r.audioBytes); };
inline constexpr auto mapModelAudioHeader = [](auto& io, auto& r) {
  mapAudioBytes(io, r);
  io.required("model_id", r.modelID);
  io.required("file_extension", r.fileExtension);
};

// The response of the audio kinds without a model id: what ran, the sealed
// file's descriptor, the audio's length.
struct AudioResponse {
  std::string taskID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  double audioSeconds = 0;

  contracts::Json toJson() const;
  static AudioResponse fromJson(const contracts::Json& object);
  friend bool operator==(const AudioResponse&, const AudioResponse&) = default;
};

// The response of the audio kinds that name a model: what ran, the sealed
// file's descriptor, the metering.
struct AudioModelResponse {
  std::string taskID;
  std::string modelID;
  SealedArtifactDescriptor outputDescriptor;
  double durationSeconds = 0;
  std::string engineUsed;
  double audioSeconds = 0;

  contracts::Json toJson() const;
  static AudioModelResponse fromJson(const contracts::Json& object);
  friend bool operator==(const AudioModelResponse&, const AudioModelResponse&) = default;
};

}  // namespace tolvane::sealed
