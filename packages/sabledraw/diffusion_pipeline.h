// The latent-diffusion pipeline: a prompt (and, for the two-encoder models, a
// start image) becomes latents by repeated denoising with the UNet, and the
// final latent becomes pixels through the autoencoder. The caller drives a
// generation step by step through a DenoiseIterator, so it can check for
// cancellation between steps and decide when to decode.
//
// This header stays free of LibTorch: the networks live in a few units of the
// package behind it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/sabledraw/image.h"
#include "packages/sabledraw/preset.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::sabledraw {

class DiffusionError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kSabledrawDiffusion;
  enum class Kind {
    // The preset names no file for a key, or the snapshot lacks the file.
    missingFile,
    // A file is larger than its bound, unreadable, or not valid safetensors.
    unreadableFile,
    // A configuration, vocabulary or merges file that does not decode, or a
    // configuration the networks cannot be built from.
    invalidConfiguration,
    // The weights do not fit the network: a parameter without a tensor, a
    // tensor no parameter takes, or a shape that differs.
    weightsMismatch,
    // Generation parameters outside their bounds.
    invalidParameters,
    // The pipeline lacks the asked-for kind of generation.
    unableToCreate,
    // A model container dropped its pipeline to save memory.
    modelDiscarded,
  };
  DiffusionError(Kind kind, const std::string& message);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Bounds of the files read from a snapshot, checked before reading.
inline constexpr std::uintmax_t kMaximumConfigurationFileBytes = 1u << 20;

// Checks a generation request against the preset before anything is
// allocated: image edges (8 x latentSize) multiples of 64 from 64 to twice
// the preset's native size, 1 to 50 steps, 1 to 4 images, a finite guidance
// weight from 0 to 30. Throws DiffusionError invalidParameters.
void validateParameters(const EvaluateParameters& parameters, const StableDiffusionConfiguration& preset);
// Image-to-image: also a strength in [0, 1] that leaves at least one step
// (the integer part of steps x strength).
void validateParameters(const EvaluateParameters& parameters, const StableDiffusionConfiguration& preset,
                        float strength);

// Decoded images in [0, 1]: [count, height, width, 3] floats.
struct DecodedImages {
  int count = 0, height = 0, width = 0;
  std::vector<float> values;
  // Image `i` as pixels (clamp-and-round; a value that is not finite is
  // refused with ImageError notFinite).
  Image image(int i) const;
};

// A latent the denoising loop produced; opaque outside the package.
class Latent {
 public:
  struct Impl;
  explicit Latent(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  // [batch, height, width, channels].
  std::vector<std::int64_t> shape() const;
  // The values as 32-bit floats, row-major.
  std::vector<float> values() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Decodes latents while holding only the autoencoder, so the rest of a
// pipeline can be released first.
class LatentDecoder {
 public:
  struct Impl;
  explicit LatentDecoder(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  DecodedImages operator()(const Latent& latent) const;

 private:
  std::shared_ptr<const Impl> impl_;
};

class DenoiseIterator {
 public:
  struct State;
  explicit DenoiseIterator(std::unique_ptr<State> state);
  ~DenoiseIterator();
  DenoiseIterator(DenoiseIterator&&) noexcept;
  DenoiseIterator& operator=(DenoiseIterator&&) noexcept;

  // Takes the next step; false (and nothing changes) after the last.
  bool next();
  int stepsTaken() const;
  int stepCount() const;
  // The current latent: the prior (or noised start) before the first step.
  Latent latent() const;

 private:
  std::unique_ptr<State> state_;
};

class StableDiffusion {
 public:
  struct Impl;

  // Loads every network of the preset from the snapshot folder (the
  // preset's relative paths below it): configuration files decoded, weights
  // remapped and loaded strictly, tokenizers built. A 16-bit request
  // computes in bfloat16 where the processor supports it, else in 32-bit
  // float; the autoencoder always runs in 32-bit float. With `quantize` the
  // text encoders' linear layers take 4-bit groups of 64 and the UNet's
  // 8-bit groups of 32 (held dequantised). Throws DiffusionError.
  static std::unique_ptr<StableDiffusion> load(const std::filesystem::path& snapshot,
                                               const StableDiffusionConfiguration& preset,
                                               const LoadConfiguration& loadConfiguration);
  ~StableDiffusion();

  const StableDiffusionConfiguration& preset() const;
  bool supportsImageToImage() const;

  // A generation positioned before its first step; validates the
  // parameters first.
  DenoiseIterator generateLatents(const EvaluateParameters& parameters) const;
  // Image-to-image (two-encoder pipelines only, else DiffusionError
  // unableToCreate): `image` is encoded, noised to the strength's time and
  // denoised from there. Its edges must be multiples of 64 within the
  // preset's range.
  DenoiseIterator generateLatents(const Image& image, const EvaluateParameters& parameters, float strength) const;

  LatentDecoder detachedDecoder() const;
  DecodedImages decode(const Latent& latent) const;

  // The token rows of a prompt and, when present, a negative prompt, padded
  // with 0 to the longer row; each row cut to the encoder's position table.
  std::vector<std::vector<std::int32_t>> tokenize(const std::string& text,
                                                  const std::optional<std::string>& negativeText) const;

 private:
  explicit StableDiffusion(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The preset's pipeline as a text-to-image generator (every preset is one).
std::unique_ptr<StableDiffusion> createTextToImageGenerator(const std::filesystem::path& snapshot,
                                                            const StableDiffusionConfiguration& preset,
                                                            const LoadConfiguration& loadConfiguration);
// As an image-to-image generator: DiffusionError unableToCreate, "Unable to
// create a ImageToImageGenerator with model ID '...'. ...", for a
// single-encoder preset (before anything is loaded).
std::unique_ptr<StableDiffusion> createImageToImageGenerator(const std::filesystem::path& snapshot,
                                                             const StableDiffusionConfiguration& preset,
                                                             const LoadConfiguration& loadConfiguration);

#if TOLVANE_TESTING
// Loads that ask for 16-bit compute use bfloat16 even where the processor
// lacks it natively (slow, but the path can be tested on any machine).
void forceBFloat16ForTesting(bool force);
#endif

}  // namespace tolvane::sabledraw
