// Text to image with the FLUX.2 klein 4B networks on the array library: the
// three networks' configurations, the model directory they load from, the
// flow-matching schedule and the generation itself (prompt encoding, noise,
// the denoising loop, latent unpacking, VAE decoding, 8-bit RGB pixels).
// This header never includes LibTorch; flux2_networks.h holds the networks.
//
// The networks are always built from the configurations held by the
// components (the built-in ones in production); a model directory's
// config.json files are only compared with them.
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

namespace tolvane::flux2 {

struct TextEncoderConfig {
  std::int64_t vocabSize = 151936;
  std::int64_t hidden = 2560;
  std::int64_t intermediate = 9728;
  std::int64_t heads = 32;
  std::int64_t kvHeads = 8;
  std::int64_t headDim = 128;
  float ropeTheta = 1'000'000.0f;
  float eps = 1e-6f;
  std::vector<std::int64_t> outputLayers = {9, 18, 27};  // 1-based layer counts
  std::int64_t maxTokens = 512;

  // The largest entry of outputLayers (0 when empty): the layers built.
  std::int64_t layerCount() const;
};

struct TransformerConfig {
  std::int64_t inChannels = 128;
  std::int64_t numLayers = 5;
  std::int64_t numSingleLayers = 20;
  std::int64_t heads = 24;
  std::int64_t headDim = 128;
  std::int64_t jointAttentionDim = 7680;
  std::int64_t timestepChannels = 256;
  float mlpRatio = 3.0f;
  std::vector<std::int64_t> axesDims = {32, 32, 32, 32};
  float ropeTheta = 2000.0f;
  float eps = 1e-6f;

  std::int64_t width() const { return heads * headDim; }
  std::int64_t mlpWidth() const { return static_cast<std::int64_t>(mlpRatio * static_cast<float>(width())); }
};

struct VAEConfig {
  std::int64_t latentChannels = 32;
  std::vector<std::int64_t> blockOutChannels = {128, 256, 512, 512};
  std::int64_t layersPerBlock = 2;
  std::int64_t groups = 32;
  float eps = 1e-6f;
  float batchNormEps = 1e-4f;
};

// The three configurations one model directory is built with.
struct Shapes {
  TextEncoderConfig text;
  TransformerConfig transformer;
  VAEConfig vae;

  // FLUX.2 klein 4B.
  static Shapes klein4B();
  // Test builds only: the same architecture a few channels wide, for model
  // directories that tests write themselves (selected in a spawned service by
  // the test-build setting TOLVANE_TEST_IMAGE_GEN_SHAPES=tiny).
  static Shapes tiny();
};

// The error of this network family; equal when case and payload are equal.
class ImageError : public DomainError {
 public:
  enum class Kind { missingComponent, configMismatch };
  static constexpr char kDomain[] = "Flux2ImageError";

  // A component directory's name ("text_encoder"), or "vae/bn".
  static ImageError missingComponent(const std::string& name);
  // The first compared configuration key that failed.
  static ImageError configMismatch(const std::string& key);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  friend bool operator==(const ImageError& a, const ImageError& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  ImageError(Kind kind, std::string payload, const std::string& message);
  Kind kind_;
  std::string payload_;
};

struct ImageRequest {
  std::string prompt;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t steps = 0;
  std::uint64_t seed = 0;
};

struct ImageGeometry {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

enum class ImageStage { encodingText, loadingTransformer, denoising, decoding };

// The sigmas of one generation: steps + 1 values, strictly decreasing from 1
// for a positive step count and always ending in 0.
struct FlowSchedule {
  std::vector<float> sigmas;
  FlowSchedule(std::int64_t steps, std::int64_t imageSeqLen);
};

struct PaddedPrompt {
  std::vector<std::int32_t> ids;  // exactly `length` ids
  std::int64_t realTokens = 0;
};

// The first `length` ids, right-padded with padID.
PaddedPrompt padPrompt(const std::vector<int>& ids, std::int64_t length, std::int32_t padID);

// The chat template the encoder reads the prompt in.
std::string promptTemplate(const std::string& prompt);

// Where a model directory is read from and how its networks are loaded.
struct ImageComponents {
  std::filesystem::path root;
  // Element type of the text encoder and transformer weights after loading;
  // the VAE is always float32.
  array::ElementType dtype = array::ElementType::bfloat16;
  Shapes shapes = Shapes::klein4B();

  // Throws missingComponent(<directory>) when the file cannot be read or is
  // not a JSON object, the parser's error for malformed JSON, and
  // configMismatch(key) for the first key that is absent, not a number or has
  // another integer value (floating values truncated). Extra keys pass.
  static void checkConfig(const std::filesystem::path& file,
                          const std::vector<std::pair<std::string, std::int64_t>>& expected);
  // The compared keys of each component, from `shapes`.
  std::vector<std::pair<std::string, std::int64_t>> textEncoderKeys() const;
  std::vector<std::pair<std::string, std::int64_t>> transformerKeys() const;
  std::vector<std::pair<std::string, std::int64_t>> vaeKeys() const;

  // Every safetensors file of root/name; missingComponent(name) when there is
  // none (or the folder is absent).
  array::Weights weights(const std::string& name) const;
};

struct GeneratedImage {
  std::vector<std::uint8_t> pixels;  // [H, W, 3] RGB, row-major
  ImageGeometry geometry;
};

// (stage, done, total); may throw to stop the generation at once.
using StageCallback = std::function<void(ImageStage, std::int64_t, std::int64_t)>;

// One generation: each network is loaded right before its first use and
// dropped right after its last, so at most one is resident at a time. The
// request's size is rounded down to multiples of 16 (at least 16).
GeneratedImage generate(const ImageRequest& request, const ImageComponents& components, const StageCallback& stage);

}  // namespace tolvane::flux2
