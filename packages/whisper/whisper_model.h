// The Whisper encoder-decoder transformer on the array library (LibTorch,
// float32 on the CPU). Weight names follow the snapshot's module tree
// ("encoder.conv1.weight", "decoder.blocks.0.cross_attn.query.bias", ...);
// convolution weights are stored [out, kernel, in] as the snapshot's array
// library lays them out. Free of LibTorch types: the tensors stay in
// whisper_model.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace tolvane::whisper {

struct WhisperDimensions {
  std::int64_t nMels = 0;
  std::int64_t nAudioCtx = 0;
  std::int64_t nAudioState = 0;
  std::int64_t nAudioHead = 0;
  std::int64_t nAudioLayer = 0;
  std::int64_t nVocab = 0;
  std::int64_t nTextCtx = 0;
  std::int64_t nTextState = 0;
  std::int64_t nTextHead = 0;
  std::int64_t nTextLayer = 0;
  friend bool operator==(const WhisperDimensions&, const WhisperDimensions&) = default;
};

// The encoder's output for one window, kept in the model's own form.
class AudioFeatures {
 public:
  struct Impl;
  explicit AudioFeatures(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Token ids [begin, end) of a step's logits; end -1 stands for the whole
// vocabulary.
struct LogitRange {
  std::int64_t begin = 0;
  std::int64_t end = -1;
};

class WhisperModel {
 public:
  // Builds the module tree from `dims` and fills it from the safetensors file:
  // every parameter present with its shape, no weight left over ("alignment_heads"
  // is not a parameter and is dropped). Weights in the transformers
  // library's layout ("model.encoder.layers.N.self_attn.q_proj.weight") are
  // renamed and transposed into the snapshot's. The encoder's position table
  // is the checkpoint's when it has one ("encoder.positional_embedding"),
  // else the sinusoids. Quantized layers (".scales" present,
  // groups of 64) are dequantised. Throws the array library's LoadError and
  // ModuleUpdateError, and std::invalid_argument for dimensions that do not
  // make a model.
  static std::shared_ptr<const WhisperModel> load(const WhisperDimensions& dims, const std::filesystem::path& weightsFile);
  ~WhisperModel();

  const WhisperDimensions& dims() const;

  // `mel` holds exactly 2 x nAudioCtx frames of nMels values, time first;
  // anything else is std::invalid_argument.
  AudioFeatures encode(std::span<const float> mel) const;
  // The encoder output as floats [nAudioCtx][nAudioState] (tests and tools).
  std::vector<float> values(const AudioFeatures& features) const;

  // One decoding pass with its key/value cache: the first step takes the whole
  // prompt, every later step one token. The cross-attention's keys and values
  // are the window's own, projected once by encode() for every pass over it.
  class Decoder {
   public:
    Decoder(std::shared_ptr<const WhisperModel> model, AudioFeatures features);
    ~Decoder();
    Decoder(Decoder&&) noexcept;
    // Feeds `tokens` after the cached positions; returns the float32 logits
    // (nVocab each) of the fed positions named in `rows` (indices into
    // `tokens`), those outside `computed` minus infinity. Throws
    // std::invalid_argument for ids outside the vocabulary, a sequence longer
    // than nTextCtx or a range outside the vocabulary.
    std::vector<std::vector<float>> step(std::span<const std::int32_t> tokens, std::span<const std::int64_t> rows,
                                         LogitRange computed = {});
    std::int64_t positions() const;

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

  struct Impl;

 private:
  explicit WhisperModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The array library's threads for every model of the process (LibTorch's
// intra-op pool and the BLAS pool behind its matrix products). Tests on a
// shared machine run on one.
void setComputeThreads(int count);

// log(sum(exp(x))) over the finite entries of x (minus infinity for none):
// the exponentials in double on the array library's threads, summed in
// order, so the result is the same on any thread count.
float logSumExp(std::span<const float> x);

// sinusoids(length, channels, maxTimescale): [length][channels] with the sines
// in the first half of the channels and the cosines in the second.
std::vector<float> sinusoids(std::int64_t length, std::int64_t channels, double maxTimescale);

}  // namespace tolvane::whisper
