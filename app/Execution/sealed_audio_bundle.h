// The audio bundles of the sealed speech kinds: one audio file behind a JSON
// header of at most 1,024 bytes, copied into a private file in pieces. Each
// kind gives its header mapping and builds its plain request from the header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_frame.h"

namespace tolvane::sealed {

inline constexpr std::uint32_t kAudioHeaderMaxBytes = 1'024;
inline constexpr std::uint64_t kAudioMaxBytes = 524'288'000;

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
struct UnpackedAudio {
  Plain request;
  std::filesystem::path audio;  // the caller's to remove
};

// Container and key set, the model (when `expectedModelID` is given), the
// audio range and exact size, the plain request's own validate(), then the
// audio copied to "<prefix>-<UUID>.<extension>". Every fault is the kind's
// invalidInput, and no file is left behind on failure.
template <class Plain, class Error, class Mapping, class Build>
UnpackedAudio<Plain> unpackAudio(const std::filesystem::path& plaintext, std::string_view magic,
                                 const Mapping& mapping, std::optional<std::string_view> expectedModelID,
                                 const std::filesystem::path& directory, std::string_view prefix, const Build& build) {
  constexpr auto invalid = Error::invalidInput;
  std::optional<InputBundle> bundle;
  AudioHeader header;
  reportingBundleFaults(invalid, [&] {
    bundle.emplace(InputBundle::open(plaintext, {magic, kAudioHeaderMaxBytes, kAudioMaxBytes}));
    static const record_mapping::KeySet keys = record_mapping::keysOf<AudioHeader>(mapping);
    bundle->requireHeaderKeys(keys);
    header = record_mapping::decode<AudioHeader>(bundle->header(), mapping);
  });
  if ((expectedModelID && header.modelID != *expectedModelID) || header.audioBytes < 1 ||
      header.audioBytes > kAudioMaxBytes)
    contracts::raise(invalid);
  const std::uint64_t declared[] = {header.audioBytes};
  reportingBundleFaults(invalid, [&] { bundle->requirePayloads(declared); });
  // The raw header too, for rules a mapping cannot state (a present key's type).
  Plain request = build(header, bundle->header());
  try {
    request.validate();
  } catch (const contracts::ContractError&) {
    contracts::raise(invalid);
  }
  const std::filesystem::path audio = reportingBundleFaults(
      invalid, [&] { return bundle->extractNext(header.audioBytes, directory, prefix, "." + header.fileExtension); });
  bundle->keep();
  return {std::move(request), audio};
}

// Key runs of the audio headers, in wire order.
inline constexpr auto mapAudioBytes = [](auto& io, auto& r) { io.required("audio_bytes", r.audioBytes); };
inline constexpr auto mapModelAudioHeader = [](auto& io, auto& r) {
  mapAudioBytes(io, r);
  io.required("model_id", r.modelID);
  io.required("file_extension", r.fileExtension);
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
