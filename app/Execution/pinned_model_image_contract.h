// Request and response shape of the image kinds that run one pinned model over
// the images of a multi-document payload (depth, upscale): the request names
// the model and carries its signed manifest; the response carries the result
// document inline as a JSON object.
//
// `Traits` gives: `Error` (with malformedRequest, invalidTaskID,
// invalidModelID, invalidManifest, malformedResponse), `modelID`,
// `maxResultBytes` and `maxImages`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

template <class Traits>
struct PinnedModelImageRequest {
  using Error = typename Traits::Error;
  static constexpr std::size_t kMaxRequestBytes = 2'105'344;

  std::string taskID;
  std::string modelID;
  std::string signedManifestJSON;  // bytes; base64 on the wire

  static constexpr auto kMapping = [](auto& io, auto& r) {
    io.required("task_id", r.taskID);
    io.required("model_id", r.modelID);
    io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  };

  static PinnedModelImageRequest decode(std::string_view data) {
    return contracts::decodeStrict<PinnedModelImageRequest>(data, kMaxRequestBytes, kMapping, Error::malformedRequest);
  }
  void validate() const {
    if (!contracts::isModelScopedID(taskID)) contracts::raise(Error::invalidTaskID);
    if (modelID != Traits::modelID) contracts::raise(Error::invalidModelID);
    if (!contracts::isValidSignedManifest(signedManifestJSON)) contracts::raise(Error::invalidManifest);
  }
  contracts::Json toJson() const { return record_mapping::encode(*this, kMapping); }
  static PinnedModelImageRequest fromJson(const contracts::Json& object) {
    return record_mapping::decode<PinnedModelImageRequest>(object, kMapping);
  }
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const PinnedModelImageRequest&, const PinnedModelImageRequest&) = default;
};

template <class Traits>
struct PinnedModelImageResponse {
  using Error = typename Traits::Error;
  static constexpr std::size_t kMaxResultBytes = Traits::maxResultBytes;
  static constexpr std::int64_t kMaxImages = Traits::maxImages;

  std::string taskID;
  std::string modelID;
  std::string inlineResultJSON;  // a JSON object
  double durationSeconds = 0;
  std::int64_t imageCount = 0;

  static constexpr auto kMapping = contracts::mapModelImageResult;

  void validate() const {
    bool valid = contracts::isModelScopedID(taskID) && modelID == Traits::modelID &&
                 contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
                 contracts::isJsonObjectText(inlineResultJSON) && contracts::isFiniteNonNegative(durationSeconds) &&
                 imageCount >= 1 && imageCount <= kMaxImages;
    if (!valid) contracts::raise(Error::malformedResponse);
  }
  contracts::Json toJson() const { return record_mapping::encode(*this, kMapping); }
  static PinnedModelImageResponse fromJson(const contracts::Json& object) {
    return record_mapping::decode<PinnedModelImageResponse>(object, kMapping);
  }
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const PinnedModelImageResponse&, const PinnedModelImageResponse&) = default;
};

}  // namespace tolvane
