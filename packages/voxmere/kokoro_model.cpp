// The speech network: construction from its configuration, checkpoint
// loading through the key renaming, tokenisation and the forward pass.
#include "packages/voxmere/kokoro_model.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cmath>
#include <cstring>

#include "packages/voxmere/kokoro_layers.h"
#include "packages/voxmere/kokoro_weight_keys.h"
#include "packages/voxmere/lexora/resource_bundle.h"
#include "packages/voxmere/random_source.h"
#include "platform/array/array_module.h"
#include "platform/json/strict_json.h"

namespace tolvane::voxmere {

// Holds the layers and the registry of their parameters. The registry's slots point at the tensors
// inside the layer members, so a Network must be built in place and never copied or moved
// afterwards; KModel keeps it behind a unique_ptr.
struct KModel::Network {
  Network(const KokoroConfig& c, bool /*disableComplex: both transform holders compute the same*/)
      : bert(c.plbert, c.nToken),
        bertEncoder(c.plbert.hiddenSize, c.hiddenDim),
        predictor(c.styleDim, c.hiddenDim, c.nLayer, c.maxDur),
        textEncoder(c.hiddenDim, c.textEncoderKernelSize, c.nLayer, c.nToken),
        decoder(c.hiddenDim, c.styleDim, c.istftnet) {
    // Registration waits for the constructor body, when every layer sits at its final address.
    // These prefixes begin the paths that parameterShapes lists, and the names parameterKey
    // returns must agree with them for loading to find its slots.
    bert.collect("bert.", params);
    bertEncoder.collect("bert_encoder.", params);
    predictor.collect("predictor.", params);
    textEncoder.collect("text_encoder.", params);
    decoder.collect("decoder.", params);
  }

  nn::CustomAlbert bert;
  nn::Linear bertEncoder;
  nn::ProsodyPredictor predictor;
  nn::TextEncoder textEncoder;
  nn::Decoder decoder;
  array::Module params;
};

namespace {

KokoroConfig readConfig(const std::filesystem::path& file) {
  const std::string text = lexora::readResource(file, KModel::kMaxConfigBytes);
  return KokoroConfig::fromJson(json::parse(text));
}

// The Unicode scalars of UTF-8 text, each as its own string; malformed bytes
// come out one by one and match no vocabulary entry.
std::vector<std::string> scalars(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xC9 >> 5 is 0x6, so two bytes; 0xE2 >> 4 is 0xE,
    // so three. A stray continuation byte such as 0x99 matches no pattern and counts as one.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text falls back to single bytes, so `i` lands exactly
    // on the end.
    if (i + length > text.size()) length = 1;
    out.emplace_back(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

// The network is sized from config_, so config_ must stay declared before network_ in the class.
// Without a weights file the layers keep the values they were constructed with.
KModel::KModel(const std::filesystem::path& configFile, const std::optional<std::filesystem::path>& weightsFile,
               bool disableComplex, std::shared_ptr<RandomSource> random)
    : config_(readConfig(configFile)),
      random_(random ? std::move(random) : std::make_shared<SystemRandomSource>()),
      network_(std::make_unique<Network>(config_, disableComplex)) {
  if (weightsFile) loadWeights(*weightsFile);
}

// Defined here because unique_ptr needs the complete Network type to delete it.
KModel::~KModel() = default;

void KModel::loadWeights(const std::filesystem::path& file) {
  std::error_code error;
  // The error_code overload does not throw on a failed lookup but returns false, so an unreachable
  // path is also reported as missing weights.
  if (!std::filesystem::exists(file, error)) throw KokoroError::missingWeights(file.string());
  array::Weights stored = array::loadArrayFile(file);
  array::Weights renamed;
  for (auto& [key, entry] : stored.impl().arrays) {
    const std::optional<std::string> parameter = parameterKey(key);
    if (!parameter) continue;
    // Two stored keys that map to one parameter are refused; emplace alone would silently keep
    // whichever came first.
    if (!renamed.impl().arrays.emplace(*parameter, std::move(entry)).second) throw KokoroError::invalidWeights();
  }
  // bfloat16 checkpoints become float32 here: activations are float32 and
  // LibTorch does not promote mixed operands in every kernel.
  array::loadModule(network_->params, std::move(renamed), at::kFloat);
}

std::vector<std::int64_t> KModel::tokenize(std::string_view phonemes) const {
  std::vector<std::int64_t> ids{0};
  for (const std::string& scalar : scalars(phonemes)) {
    const auto found = config_.vocab.find(scalar);
    if (found == config_.vocab.end()) throw KokoroError::unknownPhoneme();
    ids.push_back(found->second);
  }
  // Only the opening 0 is in `ids` yet, hence the minus one. The limit counts both zeros: three
  // phonemes make five ids, which must fit contextLength().
  const auto count = static_cast<std::int64_t>(ids.size()) - 1;
  if (count == 0 || count + 2 > contextLength()) throw KokoroError::invalidPhonemeLength(count);
  ids.push_back(0);
  return ids;
}

KModel::Output KModel::forward(std::string_view phonemes, const HostArray<float>& refS, float speed,
                               const std::function<void()>& checkCancelled) const {
  std::vector<std::int64_t> ids = tokenize(phonemes);
  HostArray<std::int64_t> array{{1, static_cast<std::int64_t>(ids.size())}, std::move(ids)};
  return forwardWithTokenIDs(array, refS, speed, checkCancelled);
}

KModel::Output KModel::forwardWithTokenIDs(const HostArray<std::int64_t>& ids, const HostArray<float>& refS,
                                           float speed, const std::function<void()>& checkCancelled) const {
  // NaN fails every comparison, so `speed <= 0` alone would let it through.
  if (!std::isfinite(speed) || speed <= 0) throw KokoroError::invalidSpeed(speed);
  if (ids.shape.size() != 2) throw std::invalid_argument("token ids must be a [1, T] array");
  if (ids.shape[0] != 1) throw KokoroError::unsupportedBatch(ids.shape[0]);
  const std::int64_t tokens = ids.shape[1];
  // Ids are taken as given, with no zeros added. The error reports phonemes without the two
  // enclosing zeros, clamped so that a too short input never gives a negative count.
  if (tokens < 1 || tokens > contextLength()) throw KokoroError::invalidPhonemeLength(std::max<std::int64_t>(tokens - 2, 0));
  if (static_cast<std::int64_t>(ids.values.size()) != tokens) throw std::invalid_argument("token ids do not fill their shape");
  const std::int64_t styleDim = config_.styleDim;
  const bool vector = refS.shape.size() == 1 && refS.shape[0] == 2 * styleDim;
  const bool row = refS.shape.size() == 2 && refS.shape[0] == 1 && refS.shape[1] == 2 * styleDim;
  if ((!vector && !row) || static_cast<std::int64_t>(refS.values.size()) != 2 * styleDim)
    throw KokoroError::expectedStyleVector(refS.shape);

  c10::InferenceMode inference;
  const Network& net = *network_;
  const at::Tensor idTensor = at::tensor(at::ArrayRef<std::int64_t>(ids.values), at::kLong).reshape({1, tokens});
  const at::Tensor style = at::tensor(at::ArrayRef<float>(refS.values), at::kFloat).reshape({1, 2 * styleDim});
  // The first half of the style conditions the decoder, the second the predictor. Both have the
  // same width, so swapping them would raise no shape error.
  const at::Tensor ref = style.narrow(1, 0, styleDim);
  const at::Tensor s = style.narrow(1, styleDim, styleDim);

  // An all-ones attention mask adds log(1) = 0 everywhere: nothing to add.
  const at::Tensor h = net.bert.encode(net.bert.embed(idTensor), {});
  const at::Tensor dEn = net.bertEncoder(h);
  const at::Tensor d = net.predictor.durationEncoding(dEn, s);
  const at::Tensor logits = net.predictor.predictDurations(d);
  // A token's duration is the sum of its sigmoids divided by speed: a sum of 6 gives 3 frames at
  // speed 2 and 12 at speed 0.5.
  const at::Tensor summed = (at::sigmoid(logits).sum(-1) / speed).reshape({tokens}).contiguous();
  const std::vector<float> durations(summed.data_ptr<float>(), summed.data_ptr<float>() + tokens);
  std::vector<std::int64_t> frames = framesFromDurations(durations);
  // The callback returns nothing, so it can stop the run only by throwing. This is the one point
  // where it is called, before the per-frame work.
  if (checkCancelled) checkCancelled();

  // Features repeated per frame: the product with the 0/1 alignment matrix
  // picks each frame's token row, which is this gather.
  const std::vector<std::int64_t> owner = frameTokens(frames);
  const at::Tensor index = at::tensor(at::ArrayRef<std::int64_t>(owner), at::kLong);
  const at::Tensor en = d.index_select(1, index);
  const auto [F0, N] = net.predictor.F0Ntrain(en, s);
  // The same index expands the text features, keeping them frame for frame in step with `en` and
  // the pitch curve.
  const at::Tensor asr = net.textEncoder(idTensor).index_select(1, index);
  // Although this method is const, decoding can advance the shared random source, so its state
  // affects the audio.
  const at::Tensor audio = net.decoder(asr, F0, N, ref, *random_).to(at::kFloat).contiguous();

  Output output;
  output.audio.assign(audio.data_ptr<float>(), audio.data_ptr<float>() + audio.numel());
  output.predDur = std::move(frames);
  return output;
}

std::vector<std::pair<std::string, std::vector<std::int64_t>>> KModel::parameterShapes() const {
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes;
  for (const auto& [path, slot] : network_->params.parameters()) shapes.emplace_back(path, slot->sizes().vec());
  return shapes;
}

// Frames {2, 1, 3} give {0, 0, 1, 2, 2, 2}. Durations must not be negative, since the cast to
// size_t would make them huge; framesFromDurations yields at least 1.
std::vector<std::int64_t> frameTokens(std::span<const std::int64_t> durations) {
  std::vector<std::int64_t> owner;
  for (std::size_t t = 0; t < durations.size(); ++t) owner.insert(owner.end(), static_cast<std::size_t>(durations[t]), static_cast<std::int64_t>(t));
  return owner;
}

std::vector<std::int64_t> framesFromDurations(std::span<const float> durations) {
  std::vector<std::int64_t> frames;
  frames.reserve(durations.size());
  std::int64_t total = 0;
  for (const float value : durations) {
    // A NaN or infinity from bad weights must fail here: converting it to an
    // integer is undefined.
    if (!std::isfinite(value)) throw KokoroError::invalidAudio();
    // 2.5 becomes 2, 3.5 becomes 4, and 0.2 is raised to 1 so that every token keeps a frame.
    const float rounded = std::max(std::nearbyint(value), 1.0f);  // half to even in the default mode
    // Compared while still a float, so the conversion below stays in range.
    if (rounded > static_cast<float>(KModel::kMaxTokenFrames)) throw KokoroError::invalidAudio();
    frames.push_back(static_cast<std::int64_t>(rounded));
    total += frames.back();
  }
  // Many tokens within their own limit can still add up to too many frames, so the sum has its own
  // cap.
  if (total > KModel::kMaxFrames) throw KokoroError::invalidAudio();
  return frames;
}

}  // namespace tolvane::voxmere
