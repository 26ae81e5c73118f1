// Text and image to video with the Wan 2.2 TI2V 5B networks on the array
// library: the three networks' configurations, the snapshot folder they load
// from, the size rules, the sigma schedule, and the generation itself (prompt
// encoding, the conditioning frame, seeded noise, UniPC denoising with
// classifier-free guidance, chunked VAE decoding handed out as it happens).
// This header never includes LibTorch; wan_networks.h holds the networks.
//
// The networks are always built from the configurations held here (the
// published ones in production); the snapshot's transformer/config.json is
// only compared with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/array/array_weights.h"
#include "platform/error/domain_error.h"

namespace tolvane::wan {

struct T5Config {
  std::int64_t vocabSize = 256'384;
  std::int64_t dim = 4096;
  std::int64_t dimAttn = 4096;
  std::int64_t dimFFN = 10'240;
  std::int64_t numHeads = 64;
  std::int64_t numLayers = 24;
  std::int64_t numBuckets = 32;
  std::int64_t maxDistance = 128;
  float eps = 1e-6f;
};

struct ModelConfig {
  std::int64_t patchT = 1, patchH = 2, patchW = 2;
  std::int64_t textLen = 512;
  std::int64_t inDim = 48;
  std::int64_t dim = 3072;
  std::int64_t ffnDim = 14'336;
  std::int64_t freqDim = 256;
  std::int64_t textDim = 4096;
  std::int64_t outDim = 48;
  std::int64_t numHeads = 24;
  std::int64_t numLayers = 30;
  bool crossAttnNorm = true;
  float eps = 1e-6f;

  std::int64_t headDim() const { return dim / numHeads; }
  std::int64_t patchVolume() const { return patchT * patchH * patchW; }
};

struct VAEConfig {
  std::int64_t zDim = 48;
  std::int64_t decoderDim = 256;
  std::int64_t encoderDim = 160;
};

// The configurations one snapshot is built with.
struct Shapes {
  T5Config text;
  ModelConfig transformer;
  VAEConfig vae;

  // Wan 2.2 TI2V 5B as published.
  static Shapes ti2v5B();
  // Test builds only: the same architecture a few channels wide, for
  // snapshots the tests write themselves (chosen in a spawned service by the
  // test-build setting TOLVANE_TEST_VIDEO_GEN_SHAPES=tiny).
  static Shapes tiny();
};

// The error of this network family; equal when case and payload are equal.
class VideoError : public DomainError {
 public:
  enum class Kind { missingComponent, configMismatch, imageSize };
  static constexpr char kDomain[] = "WanVideoError";

  static VideoError missingComponent(const std::string& name);
  static VideoError configMismatch(const std::string& key);
  static VideoError imageSize(std::vector<std::int64_t> expected, std::vector<std::int64_t> got);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  friend bool operator==(const VideoError& a, const VideoError& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  VideoError(Kind kind, std::string payload, const std::string& message);
  Kind kind_;
  std::string payload_;
};

// A conditioning first frame: shape 1 × 1 × height × width × 3, values in
// [−1, 1], row-major.
struct ConditioningImage {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

struct VideoRequest {
  std::string prompt;
  std::optional<std::string> negativePrompt;  // none: the built-in default
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frames = 0;
  std::int64_t steps = 0;
  float guideScale = 1.0f;  // guidance only above 1
  double shift = 5.0;
  std::uint64_t seed = 0;
  std::optional<ConditioningImage> image;
};

struct VideoGeometry {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frames = 0;
  std::int64_t latentFrames = 0;
  std::int64_t latentHeight = 0;
  std::int64_t latentWidth = 0;
  friend bool operator==(const VideoGeometry&, const VideoGeometry&) = default;
};

enum class VideoStage { encodingText, encodingImage, loadingTransformer, denoising, decoding };

inline constexpr std::int64_t kMaxArea = 901'120;
inline constexpr std::int64_t kLatentChannels = 48;
// Used when guidance is on and the request names no negative prompt.
extern const char* const kDefaultNegativePrompt;

// Sides rounded down to multiples of 32 (at least 32), an area over kMaxArea
// reduced keeping the aspect, frames to 4t + 1.
VideoGeometry geometryFor(std::int64_t width, std::int64_t height, std::int64_t frames);

// The shifted flow-matching sigmas: steps + 1 values, the last one 0.
std::vector<float> sigmaSchedule(std::int64_t steps, double shift, std::int64_t trainSteps = 1000);
// ⌊σ · trainSteps⌋ of every sigma but the last, as floats.
std::vector<float> timestepSchedule(const std::vector<float>& sigmas, std::int64_t trainSteps = 1000);

// Where a snapshot is read from and how its networks are loaded.
struct VideoComponents {
  std::filesystem::path root;
  // Element type of the text encoder and transformer after loading; the VAE
  // is always float32.
  array::ElementType dtype = array::ElementType::bfloat16;
  Shapes shapes = Shapes::ti2v5B();

  // missingComponent("transformer/config.json") when unreadable or not a JSON
  // object; the parser's error for malformed JSON; configMismatch(key) for the
  // first of the compared keys that is absent, not an integer, or another
  // value. Other keys are ignored.
  void checkTransformerConfig(const std::filesystem::path& file) const;
  std::vector<std::pair<std::string, std::int64_t>> transformerKeys() const;

  // Every safetensors file of root/name; missingComponent(name) when none.
  array::Weights weights(const std::string& name) const;
};

// One decoded chunk: `count` frames of width × height RGB bytes, row-major,
// the [−1, 1] values mapped by (v + 1) / 2 · 255, clamped and truncated.
struct FrameChunk {
  std::int64_t count = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// (stage, done, total); may throw to stop the generation at once.
using StageCallback = std::function<void(VideoStage, std::int64_t, std::int64_t)>;
using FramesCallback = std::function<void(const FrameChunk&)>;

// One generation: each network is built when its phase begins and dropped
// when it ends, so at most one is resident. Chunks (1 frame, then 4 for each
// later latent frame) go to `onFrames` as they are decoded.
VideoGeometry generate(const VideoRequest& request, const VideoComponents& components, const StageCallback& stage,
                       const FramesCallback& onFrames);

// The conditioning image from encoded PNG or JPEG bytes: scaled to cover
// width × height (aspect kept, smooth resampling), centre-cropped (an odd
// surplus pixel cut on the right and bottom), mapped to [−1, 1]. Throws
// ImageInputError.
class ImageInputError : public DomainError {
 public:
  enum class Kind { undecodable, tooLarge };
  static constexpr char kDomain[] = "WanImageInput.ImageError";
  explicit ImageInputError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};
ConditioningImage loadConditioningImage(const std::string& bytes, std::int64_t width, std::int64_t height,
                                        std::int64_t maxPixels);

}  // namespace tolvane::wan
