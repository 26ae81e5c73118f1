// Test only: the Whisper network written again in double precision, straight
// from the weights file, without caches: each call runs the whole sequence.
// The engine is checked against it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "packages/whisper/whisper_model.h"

namespace tolvane::whisper::test_model {

class ReferenceWhisper {
 public:
  ReferenceWhisper(const WhisperDimensions& dims, const std::filesystem::path& weightsFile);
  ~ReferenceWhisper();

  // mel [2 x nAudioCtx][nMels] -> features [nAudioCtx][nAudioState].
  std::vector<double> encode(std::span<const float> mel) const;
  // The logits [nVocab] at the positions `rows` of `tokens`, from a full pass.
  std::vector<std::vector<double>> logits(std::span<const double> features, std::span<const std::int32_t> tokens,
                                          std::span<const std::int64_t> rows) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::whisper::test_model
