// Loading a snapshot into the three networks, the Euler samplers, and the
// denoising loop on LibTorch.
#include "packages/sabledraw/diffusion_pipeline.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/InferenceMode.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "packages/sabledraw/bounded_file.h"
#include "packages/sabledraw/clip_tokenizer.h"
#include "packages/sabledraw/diffusion_networks.h"
#include "packages/sabledraw/key_remap.h"
#include "packages/sabledraw/noise_schedule.h"
#include "packages/sabledraw/tensor_memory.h"
#include "platform/array/array_module.h"
#include "platform/json/strict_json.h"

namespace tolvane::sabledraw {
namespace {

// One row of six ids that textTime() copies to each row of the batch. It is fixed, so the latent
// size asked for does not change it.
constexpr std::int64_t kSizeConditioning[6] = {512, 512, 0, 0, 512, 512};

// bfloat16 only where the processor computes it natively: elsewhere LibTorch
// emulates it and runs slower than 32-bit float. Decided once per process.
bool processorHasBFloat16() {
  // The static local runs the scan once, at the first call, even when several threads call
  // together. The first line starting with "flags" decides for the whole machine. When the file
  // cannot be opened, or 4096 lines pass without such a line, the answer is false and computing
  // stays in 32-bit float. The leading space in each search string keeps it from matching the tail
  // of a longer flag name.
  static const bool has = [] {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    for (int lines = 0; lines < 4096 && std::getline(cpuinfo, line); ++lines) {
      if (line.rfind("flags", 0) != 0) continue;
      return line.find(" avx512_bf16") != std::string::npos || line.find(" amx_bf16") != std::string::npos;
    }
    return false;
  }();
  return has;
}

// Atomic because a load on another thread may read it while it is being set. It only replaces the
// processor check: a load that does not ask for float16 still computes in 32-bit float.
std::atomic<bool> gForceBFloat16{false};

// Asking for float16 yields bfloat16 or 32-bit float, never IEEE half precision. The result goes
// to the UNet and the text encoders; load() gives the autoencoder 32-bit float directly.
at::ScalarType computeType(const LoadConfiguration& load) {
  return load.float16 && (processorHasBFloat16() || gForceBFloat16.load()) ? at::kBFloat16 : at::kFloat;
}

// The table is indexed by the enumerator's integer value, so its order must be that of FileKey,
// and a new key needs its name at the matching position.
std::string fileKeyName(FileKey key) {
  static const char* const names[] = {"unet configuration", "unet weights", "text encoder configuration",
                                      "text encoder weights", "second text encoder configuration",
                                      "second text encoder weights", "autoencoder configuration",
                                      "autoencoder weights", "scheduler configuration", "tokenizer vocabulary",
                                      "tokenizer merges", "second tokenizer vocabulary", "second tokenizer merges"};
  return names[static_cast<int>(key)];
}

// Maps file keys to paths under the snapshot root and turns each reading failure into a
// DiffusionError. It holds the preset by reference, so the preset must outlive it; load()
// therefore passes the copy inside Impl.
struct SnapshotFiles {
  std::filesystem::path root;
  const StableDiffusionConfiguration& preset;

  std::filesystem::path resolve(FileKey key) const {
    const auto found = preset.files.find(key);
    if (found == preset.files.end())
      throw DiffusionError(DiffusionError::Kind::missingFile, "the preset " + preset.id + " names no " + fileKeyName(key));
    std::filesystem::path file = root / found->second;
    std::error_code error;
    // The overload with an error code returns false instead of throwing, so a path that cannot be
    // examined is reported as a lacking file too.
    if (!std::filesystem::is_regular_file(file, error))
      throw DiffusionError(DiffusionError::Kind::missingFile, "the model snapshot lacks " + found->second);
    return file;
  }

  // The whole file, refused before reading when larger than `maximum`.
  std::string read(FileKey key, std::uintmax_t maximum) const {
    // resolve() stands outside the try block, so its missingFile error keeps its kind. It has also
    // proved that the preset names the key, which is why files.at(key) in the handler finds an
    // entry.
    const std::filesystem::path file = resolve(key);
    try {
      return readBoundedFile(file, maximum);
    } catch (const BoundedFileError& error) {
      throw DiffusionError(DiffusionError::Kind::unreadableFile, "cannot read " + preset.files.at(key) + ": " + error.what());
    }
  }

  template <typename Record>
  Record configuration(FileKey key) const {
    // Reading happens before the try block: a file that cannot be read keeps the error kind from
    // read(), and only text that fails to parse or decode becomes invalidConfiguration.
    const std::string text = read(key, kMaximumConfigurationFileBytes);
    try {
      return Record::decode(json::parse(text));
    } catch (const json::JsonError& error) {
      throw DiffusionError(DiffusionError::Kind::invalidConfiguration, preset.files.at(key) + ": " + error.what());
    }
  }
};

// Kernels come as [out, in, k, k] and leave as [out, k, k, in], for example [320, 4, 3, 3] becomes
// [320, 3, 3, 4]; contiguous() then makes the layout real in memory. The halves split the first
// axis: of 1024 rows the first half is 0 to 511 and the second 512 to 1023. They are views sharing
// the source's storage.
at::Tensor reshaped(const at::Tensor& tensor, const RemappedTensor& target) {
  switch (target.reshape) {
    case TensorReshape::none: return tensor;
    case TensorReshape::squeeze: return tensor.reshape(target.shape);
    case TensorReshape::kernelToChannelsLast: return tensor.permute({0, 2, 3, 1}).contiguous();
    case TensorReshape::firstHalf: return tensor.narrow(0, 0, tensor.size(0) / 2);
    case TensorReshape::secondHalf: return tensor.narrow(0, tensor.size(0) / 2, tensor.size(0) / 2);
  }
  return tensor;
}

using RemapFunction = std::vector<RemappedTensor> (*)(const std::string&, const Shape&);

// Reads the weights file, renames and reshapes every tensor, and fills the
// network strictly: each parameter exactly once, with its exact shape.
void loadWeights(array::Module& module, const SnapshotFiles& files, FileKey key, RemapFunction remap,
                 at::ScalarType type) {
  const std::filesystem::path file = files.resolve(key);
  array::Weights stored;
  try {
    stored = array::loadArrayFile(file);
  } catch (const array::LoadError& error) {
    throw DiffusionError(DiffusionError::Kind::unreadableFile, error.what());
  }
  // The renamed tensors are gathered completely before the module is touched, so an error in the
  // loop leaves the network's slots as they were.
  array::Weights renamed;
  auto& arrays = renamed.impl().arrays;
  for (auto& [name, entry] : stored.impl().arrays) {
    // Buffers that are no parameter (the text encoder's integer position
    // ids) map to nothing and may have any type.
    const std::vector<RemappedTensor> targets = remap(name, entry.tensor.sizes().vec());
    if (targets.empty()) continue;
    if (entry.type != array::ElementType::float16 && entry.type != array::ElementType::bfloat16 &&
        entry.type != array::ElementType::float32)
      throw DiffusionError(DiffusionError::Kind::weightsMismatch, "the tensor " + name + " is not floating point");
    // Converted before reshaping, so a transposed kernel is copied once,
    // already in the compute type.
    const at::Tensor converted = entry.tensor.scalar_type() == type ? entry.tensor : entry.tensor.to(type);
    for (const RemappedTensor& target : targets) {
      // Halving uses integer division, so an odd count would silently lose its last row: five rows
      // would give two and two. A scalar has no first axis to split.
      if (target.reshape == TensorReshape::firstHalf && (converted.dim() == 0 || converted.size(0) % 2 != 0))
        throw DiffusionError(DiffusionError::Kind::weightsMismatch, "the tensor " + name + " cannot be halved");
      // Without this check the assignment below would replace the earlier tensor, and the
      // collision would go unnoticed.
      if (arrays.count(target.path) != 0)
        throw DiffusionError(DiffusionError::Kind::weightsMismatch, "two tensors name the parameter " + target.path);
      arrays[target.path] = {reshaped(converted, target), entry.type};
    }
  }
  try {
    array::loadModule(module, std::move(renamed), type);
  } catch (const array::ModuleUpdateError& error) {
    throw DiffusionError(DiffusionError::Kind::weightsMismatch,
                         files.preset.files.at(key) + ": " + error.what());
  }
}

// Affine quantisation in groups of `groupSize` consecutive inputs: each
// group keeps 2^bits levels between its minimum and maximum. The weights are
// held dequantised in the compute type (LibTorch has no grouped low-bit
// matrix product on the CPU), so the network computes exactly what the
// quantised model computes. Linear layers only; the text encoders' embedding
// tables stay as they are.
void quantizeLinearLayers(array::Module& module, std::int64_t groupSize, int bits) {
  // The highest code, not the number of codes: 4 bits give 15 and 8 bits give 255, so codes run
  // from 0 to that value.
  const double levels = static_cast<double>((1 << bits) - 1);
  for (const auto& [path, slot] : module.parameters()) {
    at::Tensor& weight = *slot;
    // Two dimensions tell matrices from the four-dimensional convolution kernels and the
    // one-dimensional norm weights. Embedding tables are matrices as well, so they are told apart
    // by their path.
    const bool linear = weight.dim() == 2 && path.ends_with(".weight") &&
                        path.find("token_embedding") == std::string::npos &&
                        path.find("position_embedding") == std::string::npos;
    // A matrix whose input width does not divide into whole groups keeps its full precision. With
    // groups of 64, a width of 768 makes 12 groups, while a width of 100 is skipped.
    if (!linear || weight.size(1) % groupSize != 0) continue;
    // Shape [out, in / groupSize, groupSize], so the minimum and maximum over the last axis belong
    // to one group. The work runs in 32-bit float to keep the rounding of a 16-bit type out of the
    // codes.
    const at::Tensor groups = weight.to(at::kFloat).reshape({weight.size(0), -1, groupSize});
    const at::Tensor low = std::get<0>(groups.min(-1, true));
    const at::Tensor high = std::get<0>(groups.max(-1, true));
    // In a group of equal values high - low is 0; the floor avoids dividing by zero, and such a
    // group gets code 0 and comes back as its own value.
    const at::Tensor scale = at::clamp_min((high - low) / levels, 1e-12);
    // With 4 bits, a group from -0.3 to 0.45 has a scale of 0.05. A weight of 0.11 lies 8.2 steps
    // above the minimum, gets code 8 and is restored as 0.1.
    const at::Tensor codes = at::round((groups - low) / scale).clamp(0, levels);
    // `weight` refers to the network's own slot, so this assignment puts the new tensor into the
    // layer, in its former shape and type.
    weight = (codes * scale + low).reshape(weight.sizes()).to(weight.scalar_type());
  }
}

// Puts the configuration file's name in front of whatever the network's constructor throws. The
// result has only placeholders for parameters and must go through loadWeights() before it is
// called.
template <typename Network, typename Configuration>
std::unique_ptr<Network> buildNetwork(const Configuration& configuration, const std::string& file) {
  try {
    return std::make_unique<Network>(configuration);
  } catch (const std::exception& error) {  // std::invalid_argument, or LibTorch's c10::Error for odd shapes
    throw DiffusionError(DiffusionError::Kind::invalidConfiguration, file + ": " + error.what());
  }
}

std::unique_ptr<CLIPTokenizer> loadTokenizer(const SnapshotFiles& files, FileKey vocabulary, FileKey merges,
                                             std::int64_t vocabularySize) {
  // Both files are read before the try block, so reading errors keep their own kinds and only a
  // tokenizer that rejects the contents gives invalidConfiguration.
  const std::string vocabularyText = files.read(vocabulary, kMaximumVocabularyBytes);
  const std::string mergesText = files.read(merges, kMaximumMergesBytes);
  try {
    return CLIPTokenizer::fromFiles(vocabularyText, mergesText, vocabularySize);
  } catch (const CLIPTokenizerLoadError& error) {
    throw DiffusionError(DiffusionError::Kind::invalidConfiguration, error.what());
  }
}

// Both pointers are set together by loadTextEncoder(). In a model with one encoder the second
// TextEncoder stays empty, and a null `model` is how the code below recognises that case.
struct TextEncoder {
  std::unique_ptr<nets::CLIPTextModel> model;
  std::unique_ptr<CLIPTokenizer> tokenizer;
};

TextEncoder loadTextEncoder(const SnapshotFiles& files, FileKey config, FileKey weights, FileKey vocabulary,
                            FileKey merges, at::ScalarType type) {
  TextEncoder encoder;
  const auto configuration = files.configuration<CLIPTextModelConfiguration>(config);
  encoder.model = buildNetwork<nets::CLIPTextModel>(configuration, files.preset.files.at(config));
  loadWeights(encoder.model->module, files, weights, clipRemap, type);
  encoder.tokenizer = loadTokenizer(files, vocabulary, merges, configuration.vocabularySize);
  return encoder;
}

// Row 0 is the prompt and row 1, if present, the negative prompt. conditionText() keeps this order
// and DenoiseIterator::next() depends on it when it splits the predicted noise.
std::vector<std::vector<std::int32_t>> tokenRows(CLIPTokenizer& tokenizer, std::int64_t maxLength,
                                                 const std::string& text, const std::optional<std::string>& negative) {
  std::vector<std::vector<std::int32_t>> rows;
  rows.push_back(tokenizer.tokenize(text, static_cast<std::size_t>(maxLength)));
  if (negative) rows.push_back(tokenizer.tokenize(*negative, static_cast<std::size_t>(maxLength)));
  std::size_t longest = 0;
  for (const auto& row : rows) longest = std::max(longest, row.size());
  // Rows must have one length to form a tensor, so the shorter is filled with id 0: a prompt of 9
  // tokens beside a negative prompt of 2 adds seven zeros to the second row.
  for (auto& row : rows) row.resize(longest, 0);
  return rows;
}

// Needs at least one row, and all rows as long as the first, because row r is copied to offset r *
// length. tokenRows() ensures both.
at::Tensor tokenTensor(const std::vector<std::vector<std::int32_t>>& rows) {
  const auto length = static_cast<std::int64_t>(rows.front().size());
  at::Tensor tensor = at::empty({static_cast<std::int64_t>(rows.size()), length}, at::kInt);
  for (std::size_t r = 0; r < rows.size(); ++r)
    std::memcpy(tensor.data_ptr<std::int32_t>() + r * length, rows[r].data(), rows[r].size() * sizeof(std::int32_t));
  return tensor;
}

}  // namespace

struct Latent::Impl {
  at::Tensor tensor;
};

// Shares ownership of the autoencoder alone, so a decoder keeps working after the StableDiffusion
// it came from is destroyed, without holding the UNet or text encoders in memory.
struct LatentDecoder::Impl {
  std::shared_ptr<const nets::Autoencoder> autoencoder;
};

// Everything one loaded model consists of. load() fills it once; each DenoiseIterator then holds
// it as a shared pointer to const. One generation goes through conditionText() and textTime()
// first, then samplerStep() once per denoising step.
struct StableDiffusion::Impl {
  StableDiffusionConfiguration preset;
  at::ScalarType type = at::kFloat;
  std::unique_ptr<NoiseSchedule> schedule;
  bool ancestral = false;
  std::unique_ptr<nets::UNetModel> unet;
  TextEncoder encoder1, encoder2;
  std::shared_ptr<const nets::Autoencoder> autoencoder;
  // Tokenizers cache merged pieces: one generation tokenizes at a time.
  mutable std::mutex tokenizerMutex;

  std::vector<std::vector<std::int32_t>> tokenize(const TextEncoder& encoder, const std::string& text,
                                                  const std::optional<std::string>& negative) const {
    // One mutex serves the tokenizers of both encoders. It is held for tokenizing only, so the
    // encoder networks run outside it.
    const std::lock_guard lock(tokenizerMutex);
    return tokenRows(*encoder.tokenizer, encoder.model->config.maxLength, text, negative);
  }

  // (conditioning, pooled text embedding or undefined), each repeated row by
  // row `imageCount` times.
  std::pair<at::Tensor, at::Tensor> conditionText(const EvaluateParameters& p) const {
    std::optional<std::string> negative;
    // The negative row exists exactly when next() doubles the latents, since both test cfgWeight >
    // 1. If the two conditions came apart, the UNet would get latents and conditioning with
    // different batch sizes.
    if (p.cfgWeight > 1) negative = p.negativePrompt;
    at::Tensor conditioning, pooled;
    if (!encoder2.model) {
      conditioning = (*encoder1.model)(tokenTensor(tokenize(encoder1, p.prompt, negative))).lastHiddenState;
    } else {
      const nets::CLIPOutput first = (*encoder1.model)(tokenTensor(tokenize(encoder1, p.prompt, negative)));
      const nets::CLIPOutput second = (*encoder2.model)(tokenTensor(tokenize(encoder2, p.prompt, negative)));
      // Indexing from the end needs at least two layers in each encoder, which load() checks for
      // models with two encoders.
      const auto penultimate = [](const nets::CLIPOutput& o) { return o.hiddenStates[o.hiddenStates.size() - 2]; };
      // Joined along the feature axis, so widths of 768 and 1280 give 2048; load() compares this
      // sum with the UNet's cross-attention width. The batch and token counts of both encoders
      // must agree for the concatenation.
      conditioning = at::cat({penultimate(first), penultimate(second)}, -1);
      pooled = second.pooled;
    }
    if (p.imageCount > 1) {
      // Repeating row by row keeps all prompt rows ahead of all negative rows: two images give
      // prompt, prompt, negative, negative. Repeating the whole batch would alternate them and
      // break the split into halves in next().
      conditioning = conditioning.repeat_interleave(p.imageCount, 0);
      if (pooled.defined()) pooled = pooled.repeat_interleave(p.imageCount, 0);
    }
    return {conditioning, pooled};
  }

  // Takes the pooled tensor after conditionText() has repeated it, so the ids get the same number
  // of rows. With one encoder there is no pooled tensor and the UNet receives no addition.
  std::optional<std::pair<at::Tensor, at::Tensor>> textTime(const at::Tensor& pooled) const {
    if (!pooled.defined()) return std::nullopt;
    const at::Tensor ids = at::tensor(at::ArrayRef<std::int64_t>(kSizeConditioning, 6)).to(at::kFloat).reshape({1, 6});
    return std::make_pair(pooled, ids.repeat({pooled.size(0), 1}));
  }

  // The sampler's update of xt from time t to tPrev, given the predicted noise.
  at::Tensor samplerStep(const at::Tensor& eps, const at::Tensor& xt, float t, float tPrev,
                         at::Generator& generator) const {
    // xt is kept divided by sqrt(sigma^2 + 1). Each branch multiplies that factor back, moves
    // along the predicted noise, and divides by the factor of the new sigma. From sigma 2 to 1 the
    // plain branch computes (xt * 2.236 - eps) * 0.707.
    const float sigma = schedule->sigma(t);
    const float sigmaPrev = schedule->sigma(tPrev);
    if (!ancestral) {
      const at::Tensor x = xt * std::sqrt(sigma * sigma + 1) + eps * (sigmaPrev - sigma);
      return x * (1 / std::sqrt(sigmaPrev * sigmaPrev + 1));
    }
    const float s2 = sigma * sigma, p2 = sigmaPrev * sigmaPrev;
    // At sigma = 0 nothing is left to remove: no fresh noise either.
    const float up = s2 > 0 ? std::sqrt(std::max(0.0f, p2 * (s2 - p2) / s2)) : 0.0f;
    // The new noise level is split so that up^2 + down^2 = sigmaPrev^2. From sigma 2 to 1, up is
    // sqrt(0.75) = 0.866 and down is 0.5, so eps is scaled by -1.5 and fresh noise by 0.866. When
    // sigmaPrev is 0 both are 0 and the step adds no noise. The clamps at 0 keep a negative value
    // out of the square root.
    const float down = std::sqrt(std::max(0.0f, p2 - up * up));
    at::Tensor x = xt * std::sqrt(s2 + 1) + eps * (down - sigma);
    // Drawn in 32-bit float and then converted, so a seed yields the same random numbers whichever
    // type the network computes in.
    if (up > 0) x = x + at::randn(x.sizes(), generator, at::kFloat).to(x.scalar_type()) * up;
    return x * (1 / std::sqrt(p2 + 1));
  }
};

// What a generation carries between calls of next(): `i` counts finished steps and never exceeds
// steps.size(), and xt is the latent after them. Holding `sd` keeps the networks alive for as long
// as the iterator exists. Members are destroyed in reverse order, so the tensors go before
// `reuse`.
struct DenoiseIterator::State {
  // Every step makes tensors of the same sizes again.
  TensorMemoryReuse reuse;
  std::shared_ptr<const StableDiffusion::Impl> sd;
  at::Tensor xt;
  at::Tensor conditioning;
  float cfgWeight = 0;
  std::optional<std::pair<at::Tensor, at::Tensor>> textTime;
  std::size_t i = 0;
  std::vector<std::pair<float, float>> steps;
  at::Generator generator;
};

DiffusionError::DiffusionError(Kind kind, const std::string& message)
    : DomainError(kDomain, static_cast<int>(kind), message), kind_(kind) {}

void validateParameters(const EvaluateParameters& p, const StableDiffusionConfiguration& preset) {
  const auto invalid = [](const std::string& why) { return DiffusionError(DiffusionError::Kind::invalidParameters, why); };
  if (p.latentSize.size() != 2) throw invalid("the latent size is not height and width");
  const int largest = 2 * preset.nativeSize;
  for (const int edge : p.latentSize) {
    // Edges count latent cells of 8 pixels. For a native size of 512 the limit is 1024 pixels or
    // 128 cells: 64 cells (512 pixels) pass, 60 cells (480 pixels) do not divide by 64. The bound
    // is tested first, so edge * 8 is computed only for small values.
    if (edge <= 0 || edge > largest / 8 || (edge * 8) % 64 != 0)
      throw invalid("image edges must be multiples of 64 from 64 to " + std::to_string(largest));
  }
  if (p.steps < 1 || p.steps > 50) throw invalid("the step count must lie from 1 to 50");
  if (p.imageCount < 1 || p.imageCount > 4) throw invalid("the image count must lie from 1 to 4");
  // Both range comparisons are false for NaN, so only isfinite() rejects it.
  if (!std::isfinite(p.cfgWeight) || p.cfgWeight < 0 || p.cfgWeight > 30)
    throw invalid("the guidance weight must lie from 0 to 30");
}

void validateParameters(const EvaluateParameters& p, const StableDiffusionConfiguration& preset, float strength) {
  validateParameters(p, preset);
  // Written as a negated range so that NaN, for which every comparison is false, is refused as
  // well.
  if (!(strength >= 0 && strength <= 1)) throw DiffusionError(DiffusionError::Kind::invalidParameters, "the strength must lie from 0 to 1");
  // The same truncation as in generateLatents(), and the two must stay alike: 4 steps at strength
  // 0.2 give 0.8, hence 0 steps and an error, while strength 0.5 gives 2.
  if (static_cast<int>(static_cast<float>(p.steps) * strength) < 1)
    throw DiffusionError(DiffusionError::Kind::invalidParameters, "the strength leaves no denoising step");
}

Image DecodedImages::image(int i) const {
  if (i < 0 || i >= count) throw std::out_of_range("no decoded image " + std::to_string(i));
  // Images lie one after another in `values`, three floats to a pixel. At 512 x 512 each takes
  // 786432 floats, so image 2 starts at 1572864.
  const std::size_t size = static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * 3;
  return Image::fromUnitFloats(height, width, std::span<const float>(values).subspan(size * i, size));
}

std::vector<std::int64_t> Latent::shape() const { return impl_->tensor.sizes().vec(); }

std::vector<float> Latent::values() const {
  const at::Tensor flat = impl_->tensor.to(at::kFloat).contiguous();
  return std::vector<float>(flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel());
}

DecodedImages LatentDecoder::operator()(const Latent& latent) const {
  const c10::InferenceMode inference;
  const TensorMemoryReuse reuse;
  // The autoencoder's weights are 32-bit float, so a bfloat16 latent is widened first.
  const at::Tensor x = impl_->autoencoder->decode(latent.impl().tensor.to(at::kFloat));
  // Maps [-1, 1] to [0, 1]: -1 becomes 0, 0 becomes 0.5, and an overshoot of 1.2 becomes 1.1 and
  // is cut to 1. contiguous() is needed because the values are copied below through a raw pointer.
  const at::Tensor unit = at::clamp(x / 2 + 0.5, 0, 1).contiguous();
  DecodedImages images;
  images.count = static_cast<int>(unit.size(0));
  images.height = static_cast<int>(unit.size(1));
  images.width = static_cast<int>(unit.size(2));
  if (unit.size(3) != 3) throw std::runtime_error("the autoencoder does not decode to three channels");
  // clamp() passes NaN through: images.image() refuses it.
  images.values.assign(unit.data_ptr<float>(), unit.data_ptr<float>() + unit.numel());
  return images;
}

DenoiseIterator::DenoiseIterator(std::unique_ptr<State> state) : state_(std::move(state)) {}
DenoiseIterator::~DenoiseIterator() = default;
DenoiseIterator::DenoiseIterator(DenoiseIterator&&) noexcept = default;
DenoiseIterator& DenoiseIterator::operator=(DenoiseIterator&&) noexcept = default;

// Takes one denoising step, or returns false and changes nothing once the steps are used up. If
// the network throws, xt and `i` still describe the last finished step.
bool DenoiseIterator::next() {
  State& s = *state_;
  if (s.i >= s.steps.size()) return false;
  const auto [t, tPrev] = s.steps[s.i];
  const c10::InferenceMode inference;
  const bool guided = s.cfgWeight > 1;
  // The prompt and the negative prompt are evaluated in one batch, so every latent appears twice,
  // in the order of the conditioning rows.
  const at::Tensor input = guided ? at::cat({s.xt, s.xt}, 0) : s.xt;
  const at::Tensor time = at::full({input.size(0)}, t, at::kFloat);
  at::Tensor eps = (*s.sd->unet)(input, time, s.conditioning, s.textTime);
  if (guided) {
    const std::vector<at::Tensor> halves = eps.chunk(2, 0);
    // halves[0] follows the prompt and halves[1] the negative prompt. With weight 7.5, predictions
    // of 0.4 and 0.2 combine to 0.2 + 0.2 * 7.5 = 1.7. At weight 1 the formula would return the
    // prompt's prediction alone, so weights up to 1 skip the second half.
    eps = halves[1] + (halves[0] - halves[1]) * s.cfgWeight;
  }
  s.xt = s.sd->samplerStep(eps, s.xt, t, tPrev, s.generator);
  ++s.i;
  return true;
}

int DenoiseIterator::stepsTaken() const { return static_cast<int>(state_->i); }
int DenoiseIterator::stepCount() const { return static_cast<int>(state_->steps.size()); }

// Shares the current tensor instead of copying it. next() assigns a new tensor to xt and does not
// write into the old one, so a Latent taken earlier keeps its values.
Latent DenoiseIterator::latent() const { return Latent(std::make_shared<const Latent::Impl>(Latent::Impl{state_->xt})); }

StableDiffusion::StableDiffusion(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
StableDiffusion::~StableDiffusion() = default;

std::unique_ptr<StableDiffusion> StableDiffusion::load(const std::filesystem::path& snapshot,
                                                       const StableDiffusionConfiguration& preset,
                                                       const LoadConfiguration& loadConfiguration) {
  const c10::InferenceMode inference;
  auto impl = std::make_shared<Impl>();
  impl->preset = preset;
  impl->type = computeType(loadConfiguration);
  const SnapshotFiles files{snapshot, impl->preset};
  const auto diffusion = files.configuration<DiffusionConfiguration>(FileKey::diffusionConfig);
  try {
    impl->schedule = std::make_unique<NoiseSchedule>(diffusion);
  } catch (const std::invalid_argument& error) {
    throw DiffusionError(DiffusionError::Kind::invalidConfiguration, error.what());
  }
  // The preset alone selects the sampler: models with two encoders add fresh noise between steps,
  // the others follow the deterministic update.
  impl->ancestral = preset.twoEncoders;
  if (preset.twoEncoders) {
    impl->encoder2 = loadTextEncoder(files, FileKey::textEncoderConfig2, FileKey::textEncoderWeights2,
                                     FileKey::tokenizerVocabulary2, FileKey::tokenizerMerges2, impl->type);
  }
  const auto unetConfiguration = files.configuration<UNetConfiguration>(FileKey::unetConfig);
  impl->unet = buildNetwork<nets::UNetModel>(unetConfiguration, preset.files.at(FileKey::unetConfig));
  loadWeights(impl->unet->module, files, FileKey::unetWeights, unetRemap, impl->type);
  impl->encoder1 = loadTextEncoder(files, FileKey::textEncoderConfig, FileKey::textEncoderWeights,
                                   FileKey::tokenizerVocabulary, FileKey::tokenizerMerges, impl->type);
  const auto vaeConfiguration = files.configuration<AutoencoderConfiguration>(FileKey::vaeConfig);
  auto autoencoder = buildNetwork<nets::Autoencoder>(vaeConfiguration, preset.files.at(FileKey::vaeConfig));
  // Stays in 32-bit float whatever impl->type is; encoding and decoding feed it 32-bit float to
  // match.
  loadWeights(autoencoder->module, files, FileKey::vaeWeights, vaeRemap, at::kFloat);
  impl->autoencoder = std::move(autoencoder);
  // Two-encoder conditioning reads each encoder's next-to-last layer.
  if (impl->encoder2.model &&
      (impl->encoder1.model->config.numLayers < 2 || impl->encoder2.model->config.numLayers < 2))
    throw DiffusionError(DiffusionError::Kind::invalidConfiguration, "the text encoders need at least two layers");
  // The UNet must take the text conditioning and the autoencoder's latents.
  const std::int64_t width = impl->encoder1.model->config.modelDimensions +
                             (impl->encoder2.model ? impl->encoder2.model->config.modelDimensions : 0);
  const UNetConfiguration& u = impl->unet->config;
  for (std::size_t i = 0; i < u.blockOutChannels.size(); ++i) {
    if (u.crossAttentionDimension[i] != width)
      throw DiffusionError(DiffusionError::Kind::invalidConfiguration, "the UNet's cross-attention width differs from the text encoders'");
  }
  // Output channels matter as much as input channels: samplerStep() adds the predicted noise to
  // the latent element by element.
  if (u.inputChannels != impl->autoencoder->latentChannels() || u.outputChannels != impl->autoencoder->latentChannels())
    throw DiffusionError(DiffusionError::Kind::invalidConfiguration, "the UNet's channels differ from the autoencoder's latents");
  // Has to follow loadWeights(), since it rewrites loaded values in place of the slots. The
  // autoencoder is left out.
  if (loadConfiguration.quantize) {
    quantizeLinearLayers(impl->encoder1.model->module, 64, 4);
    if (impl->encoder2.model) quantizeLinearLayers(impl->encoder2.model->module, 64, 4);
    quantizeLinearLayers(impl->unet->module, 32, 8);
  }
  return std::unique_ptr<StableDiffusion>(new StableDiffusion(std::move(impl)));
}

const StableDiffusionConfiguration& StableDiffusion::preset() const { return impl_->preset; }

bool StableDiffusion::supportsImageToImage() const { return impl_->encoder2.model != nullptr; }

std::vector<std::vector<std::int32_t>> StableDiffusion::tokenize(const std::string& text,
                                                                 const std::optional<std::string>& negativeText) const {
  return impl_->tokenize(impl_->encoder1, text, negativeText);
}

DenoiseIterator StableDiffusion::generateLatents(const EvaluateParameters& p) const {
  validateParameters(p, impl_->preset);
  const c10::InferenceMode inference;
  auto state = std::make_unique<DenoiseIterator::State>();
  state->sd = impl_;
  // One generator supplies the starting noise here and any fresh noise in samplerStep(), so the
  // order of draws is part of what a seed reproduces.
  state->generator = at::make_generator<at::CPUGeneratorImpl>(p.seed);
  auto [conditioning, pooled] = impl_->conditionText(p);
  state->conditioning = conditioning;
  state->textTime = impl_->textTime(pooled);
  state->cfgWeight = p.cfgWeight;
  const float sigmaMax = impl_->schedule->sigmas().back();
  const at::Tensor noise = at::randn({p.imageCount, p.latentSize[0], p.latentSize[1], impl_->autoencoder->latentChannels()},
                                     state->generator, at::kFloat);
  // Pure noise at the highest sigma, in the scaled form samplerStep() expects. For a sigma of 14.6
  // the factor is 14.6 / 14.634, about 0.998.
  state->xt = (noise * (sigmaMax / std::sqrt(sigmaMax * sigmaMax + 1))).to(impl_->type);
  state->steps = impl_->schedule->timeSteps(p.steps);
  return DenoiseIterator(std::move(state));
}

DenoiseIterator StableDiffusion::generateLatents(const Image& image, const EvaluateParameters& parameters,
                                                 float strength) const {
  if (!supportsImageToImage())
    throw DiffusionError(DiffusionError::Kind::unableToCreate,
                         "Unable to create a ImageToImageGenerator with model ID '" + impl_->preset.id +
                             "'. The model may not support this operation type.");
  EvaluateParameters p = parameters;
  p.latentSize = {image.height() / 8, image.width() / 8};
  // Checked on the pixels themselves because the division by 8 above truncates: a height of 516
  // would become 64 cells and pass validateParameters() as if it were 512.
  if (image.height() % 64 != 0 || image.width() % 64 != 0)
    throw DiffusionError(DiffusionError::Kind::invalidParameters, "image edges must be multiples of 64");
  validateParameters(p, impl_->preset, strength);
  const c10::InferenceMode inference;
  auto state = std::make_unique<DenoiseIterator::State>();
  state->sd = impl_;
  state->generator = at::make_generator<at::CPUGeneratorImpl>(p.seed);
  const std::int64_t maxTime = impl_->schedule->maxTime();
  // Strength shortens the run and lowers its starting time together: 50 steps at 0.5 become 25,
  // and with a maxTime of 1000 they start at 500.
  const int steps = static_cast<int>(static_cast<float>(p.steps) * strength);
  // The start latent is noised at a whole time, where the schedule starts.
  const auto start = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<float>(maxTime) * strength));
  auto [conditioning, pooled] = impl_->conditionText(p);
  state->conditioning = conditioning;
  state->textTime = impl_->textTime(pooled);
  state->cfgWeight = p.cfgWeight;

  const std::vector<std::uint8_t> rgb = image.rgb();
  // The tensor borrows the memory of `rgb`, which must live until the conversion to float below
  // has copied it. The const_cast only satisfies from_blob(); nothing writes through it.
  const at::Tensor pixels =
      at::from_blob(const_cast<std::uint8_t*>(rgb.data()), {1, image.height(), image.width(), 3}, at::kByte);
  // Pixels to the autoencoder's range [-1, 1].
  const at::Tensor input = pixels.to(at::kFloat) / 127.5 - 1;
  // Only the mean is used and the log variance dropped, so encoding draws nothing from the
  // generator.
  const at::Tensor mean = impl_->autoencoder->encode(input).first;
  // expand() repeats the one encoded image as a view without copying. The noise is drawn at the
  // full batch size, so each image still starts from a different latent.
  const at::Tensor clean = mean.expand({p.imageCount, mean.size(1), mean.size(2), mean.size(3)});
  const float sigma = impl_->schedule->sigma(static_cast<float>(start));
  const at::Tensor noise = at::randn(clean.sizes(), state->generator, at::kFloat);
  // Noise is added at the start time's sigma and the sum divided by sqrt(sigma^2 + 1), the form
  // samplerStep() undoes. For sigma 2 that is (clean + 2 * noise) * 0.447.
  state->xt = ((clean + noise * sigma) * (1 / std::sqrt(sigma * sigma + 1))).to(impl_->type);
  state->steps = impl_->schedule->timeSteps(steps, start);
  return DenoiseIterator(std::move(state));
}

LatentDecoder StableDiffusion::detachedDecoder() const {
  return LatentDecoder(std::make_shared<const LatentDecoder::Impl>(LatentDecoder::Impl{impl_->autoencoder}));
}

DecodedImages StableDiffusion::decode(const Latent& latent) const { return detachedDecoder()(latent); }

std::unique_ptr<StableDiffusion> createTextToImageGenerator(const std::filesystem::path& snapshot,
                                                            const StableDiffusionConfiguration& preset,
                                                            const LoadConfiguration& loadConfiguration) {
  return StableDiffusion::load(snapshot, preset, loadConfiguration);
}

std::unique_ptr<StableDiffusion> createImageToImageGenerator(const std::filesystem::path& snapshot,
                                                             const StableDiffusionConfiguration& preset,
                                                             const LoadConfiguration& loadConfiguration) {
  // Refused before load(), so an unsuitable preset costs no file reading.
  if (!preset.twoEncoders)
    throw DiffusionError(DiffusionError::Kind::unableToCreate,
                         "Unable to create a ImageToImageGenerator with model ID '" + preset.id +
                             "'. The model may not support this operation type.");
  return StableDiffusion::load(snapshot, preset, loadConfiguration);
}

#if TOLVANE_TESTING
// Affects models loaded afterwards; one already loaded keeps the type stored in its Impl.
void forceBFloat16ForTesting(bool force) { gForceBFloat16 = force; }
#endif

}  // namespace tolvane::sabledraw
