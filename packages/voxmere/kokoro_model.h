// The Kokoro speech network behind a plain interface (no LibTorch here): it
// reads its configuration, loads a PyTorch-named safetensors checkpoint,
// tokenises phoneme strings and turns phonemes, a reference style and a speed
// into mono 24 kHz samples with the frames it gave each token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/voxmere/kokoro_config.h"

namespace tolvane::voxmere {

class RandomSource;

// A row-major host array with its shape.
template <class T>
struct HostArray {
  std::vector<std::int64_t> shape;
  std::vector<T> values;
};

class KModel {
 public:
  struct Output {
    std::vector<float> audio;           // row-major samples
    std::vector<std::int64_t> predDur;  // frames per token, boundary tokens included
  };

  // config.json larger than this is refused before it is read.
  static constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;
  // Durations: every token 1 to 100 frames, at most 4800 frames a call.
  static constexpr std::int64_t kMaxTokenFrames = 100;
  static constexpr std::int64_t kMaxFrames = 4800;

  // Reads and decodes `configFile` (file errors as std::system_error, JSON
  // errors as json::JsonError), builds the network and, with `weightsFile`,
  // loads it. The harmonic source draws from `random`, which must outlive the
  // network; null means the operating system's randomness.
  KModel(const std::filesystem::path& configFile, const std::optional<std::filesystem::path>& weightsFile,
         bool disableComplex, std::shared_ptr<RandomSource> random = nullptr);
  ~KModel();
  KModel(const KModel&) = delete;
  KModel& operator=(const KModel&) = delete;

  const KokoroConfig& config() const { return config_; }
  std::int64_t contextLength() const { return config_.plbert.maxPositionEmbeddings; }

  // KokoroError missingWeights without the file, invalidWeights when two
  // checkpoint keys name one parameter; array::LoadError for an unreadable
  // file and array::ModuleUpdateError for unknown, missing or mis-shaped
  // parameters. The network is unchanged when loading fails.
  void loadWeights(const std::filesystem::path& file);

  // [0, ids..., 0]; KokoroError unknownPhoneme or invalidPhonemeLength.
  std::vector<std::int64_t> tokenize(std::string_view phonemes) const;

  // `checkCancelled` runs once the durations are known, before the frame-level
  // work, and throws to stop the call.
  Output forward(std::string_view phonemes, const HostArray<float>& refS, float speed,
                 const std::function<void()>& checkCancelled = {}) const;
  Output forwardWithTokenIDs(const HostArray<std::int64_t>& ids, const HostArray<float>& refS, float speed,
                             const std::function<void()>& checkCancelled = {}) const;

  // Every parameter key with its shape, in registration order.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> parameterShapes() const;

  struct Network;

 private:
  KokoroConfig config_;
  std::shared_ptr<RandomSource> random_;
  std::unique_ptr<Network> network_;
};

// Token t owns the dur[t] frames after those of the tokens before it: the
// token index of every frame, in order.
std::vector<std::int64_t> frameTokens(std::span<const std::int64_t> durations);

// Frames per token from summed duration probabilities divided by the speed:
// rounded half to even, at least 1. KokoroError invalidAudio when a value is
// not finite, a token would get more than 100 frames or all more than 4800 -
// checked before any conversion to integers.
std::vector<std::int64_t> framesFromDurations(std::span<const float> durations);

}  // namespace tolvane::voxmere
