/*
 * Runs LoRA training from texts to updated adapter weights. Texts become token sequences, are
 * drawn in shuffled order, padded into batches and scored by a masked next-token loss; the
 * backward pass leaves gradients on the adapter tensors, which the optimiser applies in place and
 * then clears. The decoder and the optimiser hold handles to the same tensors, so each step is
 * visible to the next forward pass. Adapters must be applied before training starts, because the
 * optimiser collects its parameters once at the beginning. Progress goes to a callback whose
 * answer can end the loop early.
 */
#include "compute-service/FineTune/lora_training.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/GradMode.h>
#include <dlfcn.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>

#include "compute-service/FineTune/lora_decoder.h"
#include "engine/model/decoder_config.h"
#include "engine/text/tokenizer.h"

namespace tolvane::finetune {

namespace {

using SetThreads = void (*)(int);
using GetThreads = int (*)();

// The symbol is looked up at run time, so the code needs no link dependency on OpenBLAS and does
// nothing when the library is not loaded.
void setBlasThreads(int count) {
  if (const auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(count);
}

// Zero stands for "no OpenBLAS found"; the ComputeThreads destructor relies on it to skip the
// restore.
int blasThreads() {
  const auto get = reinterpret_cast<GetThreads>(::dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  return get != nullptr ? get() : 0;
}

}  // namespace

// The initialisers read the old settings before the body overwrites them. A count below one is
// raised to one.
ComputeThreads::ComputeThreads(int count) : torchThreads_(at::get_num_threads()), blasThreads_(blasThreads()) {
  at::set_num_threads(1);
  setBlasThreads(std::max(count, 1));
}

ComputeThreads::~ComputeThreads() {
  at::set_num_threads(torchThreads_);
  if (blasThreads_ > 0) setBlasThreads(blasThreads_);
}

LoopSettings LoopSettings::forJob(std::int64_t iterations, std::int64_t batchSize, std::size_t validationTexts,
                                  std::filesystem::path adapterFile) {
  LoopSettings loop;
  loop.batchSize = batchSize;
  loop.iterations = iterations;
  // The lower bound of 1 matters because train takes remainders by these intervals. With 100
  // iterations reports come every 10 (16 capped) and validation every 33; with 4, both come every
  // step.
  loop.reportInterval = std::min<std::int64_t>(std::max<std::int64_t>(iterations / 6, 1), 10);
  loop.validationInterval = std::min<std::int64_t>(std::max<std::int64_t>(iterations / 3, 1), 50);
  loop.validationBatches = std::min<std::int64_t>(static_cast<std::int64_t>(validationTexts), 4);
  // One past the last iteration, so the remainder test in train never reaches zero.
  loop.checkpointInterval = iterations + 1;
  loop.adapterFile = std::move(adapterFile);
  return loop;
}

// Sequences of 6 and 3 tokens give a 2 by 6 tensor whose second row ends in three pads, with
// lengths 6 and 3.
TokenBatch padBatch(const std::vector<std::vector<int>>& sequences, int padToken) {
  if (sequences.empty()) throw std::invalid_argument("an empty batch");
  std::size_t longest = 0;
  for (const auto& s : sequences) longest = std::max(longest, s.size());
  const auto rows = static_cast<std::int64_t>(sequences.size());
  TokenBatch batch;
  batch.tokens = at::full({rows, static_cast<std::int64_t>(longest)}, padToken, at::kLong);
  batch.lengths = at::empty({rows}, at::kLong);
  auto tokens = batch.tokens.accessor<std::int64_t, 2>();
  auto lengths = batch.lengths.accessor<std::int64_t, 1>();
  for (std::int64_t r = 0; r < rows; ++r) {
    const auto& s = sequences[static_cast<std::size_t>(r)];
    for (std::size_t t = 0; t < s.size(); ++t) tokens[r][static_cast<std::int64_t>(t)] = s[t];
    lengths[r] = static_cast<std::int64_t>(s.size());
  }
  return batch;
}

// Inputs drop the last column and targets drop the first, so position t is scored on token t+1.
at::Tensor nextTokenLoss(const LoRADecoder& model, const TokenBatch& batch, std::int64_t* counted) {
  const std::int64_t steps = batch.tokens.size(1) - 1;
  if (steps < 1) throw std::invalid_argument("sequences need two tokens to predict one");
  const at::Tensor inputs = batch.tokens.narrow(1, 0, steps);
  const at::Tensor targets = batch.tokens.narrow(1, 1, steps);
  // A sequence of n tokens has n−1 predictions. Lengths 6 and 3 give five steps, of which 5 and 2
  // count, so the padded targets get weight zero and the mean is over 7.
  const at::Tensor mask = at::arange(steps, at::kLong).view({1, steps}).lt((batch.lengths - 1).view({-1, 1}));
  const at::Tensor logits = model.forward(inputs);
  const at::Tensor losses =
      at::cross_entropy_loss(logits.reshape({-1, logits.size(-1)}), targets.reshape({-1}), {}, at::Reduction::None)
          .view({-1, steps});
  const at::Tensor weights = mask.to(at::kFloat);
  const at::Tensor total = weights.sum();
  if (counted != nullptr) *counted = static_cast<std::int64_t>(total.item<float>());
  // The clamp keeps a batch with nothing to count at a loss of zero instead of dividing by zero.
  return (losses * weights).sum() / total.clamp_min(1.0);
}

// Tensor copies share storage, so updating `parameters_` updates the model. The moments are
// matched to parameters by index.
AdamWithoutBiasCorrection::AdamWithoutBiasCorrection(std::vector<at::Tensor> parameters, AdamSettings settings)
    : parameters_(std::move(parameters)), settings_(settings) {
  for (const at::Tensor& p : parameters_) {
    first_.push_back(at::zeros_like(p).detach());
    second_.push_back(at::zeros_like(p).detach());
  }
}

// Without correction the early steps are larger: with the default betas the first m is 0.1·g and
// √v about 0.032·|g|, so a weight moves roughly 3.2 learning rates.
void AdamWithoutBiasCorrection::step() {
  const c10::NoGradGuard noGrad;
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    at::Tensor& p = parameters_[i];
    const at::Tensor g = p.grad();
    // A parameter that received no gradient keeps both its value and its moments.
    if (!g.defined()) continue;
    first_[i].mul_(settings_.beta1).add_(g, 1.0f - settings_.beta1);
    second_[i].mul_(settings_.beta2).addcmul_(g, g, 1.0f - settings_.beta2);
    p.sub_(first_[i] / (second_[i].sqrt() + settings_.epsilon) * settings_.learningRate);
    // backward adds to an existing gradient, so leaving it would mix this step into the next.
    p.mutable_grad() = at::Tensor();
  }
}

namespace {

class LoRATrainingModel final : public TrainingModel {
 public:
  LoRATrainingModel(std::unique_ptr<LoRADecoder> model, nerrin::Tokenizer tokenizer)
      : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {
    // Reads through `model_` because the constructor's argument has already been moved from.
    const auto& eos = model_->config().eos_token_ids;
    endOfText_ = eos.empty() ? -1 : eos.front();
    // Pads are fed to the model as inputs and must be valid ids, hence 0 when there is no
    // end-of-text token.
    padToken_ = std::max(0, endOfText_);
  }

  bool supportsAdapters() const override { return model_->unsupportedReason().empty(); }

  void applyLoRA(const LoRASettings& s) override {
    model_->applyLoRA(s.layers, s.rank, s.scale, s.projections, s.seed);
  }

  void train(const std::vector<std::string>& training, const std::vector<std::string>& validation,
             const AdamSettings& adam, const LoopSettings& loop, const TrainingProgress& progress) override {
    if (training.empty() || loop.batchSize < 1) throw std::invalid_argument("training needs texts and a batch size");
    const std::vector<std::vector<int>> train = tokenize(training, loop.maxSequenceTokens);
    const std::vector<std::vector<int>> held = tokenize(validation, loop.maxSequenceTokens);
    AdamWithoutBiasCorrection optimiser(model_->trainableParameters(), adam);

    // Every text once per pass, in a new order each pass.
    std::mt19937_64 random(loop.shuffleSeed);
    std::vector<std::size_t> order;
    std::size_t next = 0;
    // Fills a batch across pass boundaries: with 3 texts and a batch size of 2, the second batch
    // holds the last text of one pass and the first of the next. `order` starts empty, so the
    // first call shuffles.
    const auto nextBatch = [&] {
      std::vector<std::vector<int>> rows;
      while (static_cast<std::int64_t>(rows.size()) < loop.batchSize) {
        if (next == order.size()) {
          order.resize(train.size());
          std::iota(order.begin(), order.end(), std::size_t{0});
          std::shuffle(order.begin(), order.end(), random);
          next = 0;
        }
        rows.push_back(train[order[next++]]);
      }
      return padBatch(rows, padToken_);
    };

    double intervalLoss = 0;
    std::int64_t intervalTokens = 0;
    for (std::int64_t it = 1; it <= loop.iterations; ++it) {
      // Validation runs before the step, so it measures the model after it−1 updates, and the
      // first result is the untrained baseline for this run.
      if (!held.empty() && (it == 1 || it % loop.validationInterval == 0)) {
        const double loss = validationLoss(held, loop);
        if (progress({TrainingEvent::Kind::validation, it - 1, loss}) == LoopAnswer::stop) return;
      }
      std::int64_t counted = 0;
      const at::Tensor loss = nextTokenLoss(*model_, nextBatch(), &counted);
      loss.backward();
      optimiser.step();
      // Weighting by token count makes the report a mean per token: losses 2.0 over 10 tokens and
      // 4.0 over 30 give 3.5, not 3.0.
      intervalLoss += static_cast<double>(loss.item<float>()) * static_cast<double>(counted);
      intervalTokens += counted;
      if (it % loop.reportInterval == 0) {
        const double mean = intervalTokens > 0 ? intervalLoss / static_cast<double>(intervalTokens)
                                               : std::numeric_limits<double>::quiet_NaN();
        intervalLoss = 0;
        intervalTokens = 0;
        if (progress({TrainingEvent::Kind::training, it - 1, mean}) == LoopAnswer::stop) return;
      }
      if (it % loop.checkpointInterval == 0) {
        // The file is written before the event is sent, so the callback can already read it.
        model_->saveAdapter(loop.adapterFile);
        if (progress({TrainingEvent::Kind::checkpoint, it - 1, 0}) == LoopAnswer::stop) return;
      }
    }
  }

  void saveAdapter(const std::filesystem::path& file) const override { model_->saveAdapter(file); }

 private:
  std::vector<std::vector<int>> tokenize(const std::vector<std::string>& texts, std::int64_t maxTokens) const {
    std::vector<std::vector<int>> out;
    for (const std::string& text : texts) {
      std::vector<int> ids = tokenizer_.encode(text, true);
      if (endOfText_ >= 0 && (ids.empty() || ids.back() != endOfText_)) ids.push_back(endOfText_);
      // Cutting after the append means a text over the limit loses its end-of-text token.
      if (static_cast<std::int64_t>(ids.size()) > maxTokens) ids.resize(static_cast<std::size_t>(maxTokens));
      // A single token predicts nothing; it is trained as itself followed by itself.
      if (ids.size() == 1) ids.push_back(ids.front());
      // Reached when the encoding is empty and no end-of-text token exists to stand in for it.
      if (ids.empty()) throw std::invalid_argument("a text without tokens");
      out.push_back(std::move(ids));
    }
    return out;
  }

  // Starts from the first held-out text every time, so successive results compare the same rows.
  // `held` must not be empty, which train checks.
  double validationLoss(const std::vector<std::vector<int>>& held, const LoopSettings& loop) const {
    const c10::NoGradGuard noGrad;
    double total = 0;
    std::int64_t tokens = 0;
    std::size_t next = 0;
    for (std::int64_t b = 0; b < loop.validationBatches; ++b) {
      std::vector<std::vector<int>> rows;
      // Wraps around when the batches need more rows than there are texts: 3 texts in 4 batches of
      // one use the first text twice.
      for (std::int64_t r = 0; r < loop.batchSize; ++r) rows.push_back(held[next++ % held.size()]);
      std::int64_t counted = 0;
      const at::Tensor loss = nextTokenLoss(*model_, padBatch(rows, padToken_), &counted);
      total += static_cast<double>(loss.item<float>()) * static_cast<double>(counted);
      tokens += counted;
    }
    return tokens > 0 ? total / static_cast<double>(tokens) : std::numeric_limits<double>::quiet_NaN();
  }

  std::unique_ptr<LoRADecoder> model_;
  nerrin::Tokenizer tokenizer_;
  int endOfText_ = -1;
  int padToken_ = 0;
};

}  // namespace

// Errors from either loader leave through here before a training model exists.
std::unique_ptr<TrainingModel> TrainingModel::load(const std::filesystem::path& directory) {
  std::unique_ptr<LoRADecoder> model = LoRADecoder::load(directory);
  nerrin::Tokenizer tokenizer = nerrin::Tokenizer::load((directory / "tokenizer.json").string());
  return std::make_unique<LoRATrainingModel>(std::move(model), std::move(tokenizer));
}

}  // namespace tolvane::finetune
