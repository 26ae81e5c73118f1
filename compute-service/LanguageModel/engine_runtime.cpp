#include "compute-service/LanguageModel/engine_runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "engine/loading/load_model.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/fast_path.h"
#include "engine/model/kv_cache_precision.h"
#include "engine/model_api/model.h"
#include "engine/model_api/sampling.h"
#include "engine/service/text_stream.h"
#include "engine/template/chat_template.h"
#include "engine/text/tokenizer.h"
#include "engine/vision/place_images.h"
#include "engine/vision/vision_encoder.h"
#include "platform/exec/spin.h"
#include "platform/posix/test_build_settings.h"

namespace tolvane::lm {
namespace {

class EngineDetokenizer final : public StreamingDetokenizer {
 public:
  explicit EngineDetokenizer(const nerrin::Tokenizer& tokenizer) : stream_(tokenizer, {}, /*skip_special=*/true) {}
  void append(TokenID token) override { ready_ += stream_.push(token); }
  std::optional<std::string> next() override {
    if (ready_.empty()) return std::nullopt;
    return std::exchange(ready_, {});
  }
  std::string finish() override { return std::exchange(ready_, {}) + stream_.finish(); }

 private:
  nerrin::TextStream stream_;
  std::string ready_;
};

class EngineTokenizer final : public Tokenizer {
 public:
  EngineTokenizer(const nerrin::Tokenizer& tokenizer, std::optional<TokenID> eos) : tokenizer_(tokenizer), eos_(eos) {}
  std::optional<TokenID> unknownTokenID() const override { return std::nullopt; }
  std::optional<TokenID> eosTokenID() const override { return eos_; }
  std::optional<TokenID> tokenID(std::string_view text) const override {
    const int id = tokenizer_.token_to_id(std::string(text));
    if (id < 0) return std::nullopt;
    return id;
  }
  std::unique_ptr<StreamingDetokenizer> makeDetokenizer() const override {
    return std::make_unique<EngineDetokenizer>(tokenizer_);
  }

 private:
  const nerrin::Tokenizer& tokenizer_;
  std::optional<TokenID> eos_;
};

}  // namespace

struct EncodedImages {
  std::vector<nerrin::ImageFeatures> features;
  std::vector<std::pair<std::int32_t, std::int32_t>> grids;  // empty for towers without one
  std::int32_t imageToken = 0;
  std::int32_t rowWidth = 0;
};

struct EngineModel::Impl {
  // One decoder over the weights with a sequence per row: every row keeps
  // its own KV cache, and a decode pass steps every row that is waiting in
  // one go, reading the weights once for all of them.
  std::shared_ptr<nerrin::DecoderWeights> weights;
  std::unique_ptr<nerrin::Model> decoder;
  nerrin::Tokenizer tokenizer;
  nerrin::ChatTemplate chatTemplate;
  nerrin::ChatTemplateContext templateContext;
  std::unique_ptr<Tokenizer> tokenizerView;
  // The image tower, when loaded; encoding is not reentrant.
  std::unique_ptr<nerrin::VisionEncoder> vision;
  mutable std::mutex visionLock;
  std::int64_t context = 0;  // tokens of context per row
  EngineMemoryFigures figures;

  Impl(std::shared_ptr<nerrin::DecoderWeights> w, nerrin::Tokenizer t, nerrin::ChatTemplate c,
       nerrin::ChatTemplateContext context)
      : weights(std::move(w)), tokenizer(std::move(t)), chatTemplate(std::move(c)), templateContext(std::move(context)) {}

  // A decoded step a row has not taken yet.
  struct Result {
    TokenID drawn = 0;         // when the pass drew it
    bool queuesNothing = false;  // the pass queued the row's next token too, or none follows
    std::string failure;       // why this row's step failed (the other rows went on)
  };
  // Steps a pass may decode for a row ahead of what it has taken: the next
  // pass can then start while the rows are still taking their tokens.
  static constexpr std::size_t kStepsAhead = 4;
  struct Row {
    bool busy = false;
    bool waiting = false;  // `token` is still to be decoded
    TokenID token = 0;
    // The pass draws the next token itself with these settings, unless the
    // row adjusts the logits first (penalties): then they are copied out.
    // A row that draws in the pass has its drawn token queued for the next
    // pass at once, as its iterator would queue it, while another may follow.
    bool draws = false;
    nerrin::SamplingParams sampling;
    int step = 0;
    std::optional<std::int64_t> limit;  // tokens the row may generate
    std::deque<Result> results;         // oldest first
    std::vector<float> logits;          // of the one result of a row that draws itself
    // Its thread is back for the next step since it took its last result
    // (and done with that token's text).
    bool back = false;
  };
  // A row's next step, as its waiters read it without any lock.
  enum StepState : int { due, ready, queuesNothing };
  // Every use of the decoder; taken before `lock`.
  mutable std::mutex decoderLock;
  // Guards the rows and the pass count; never held while the decoder runs.
  mutable std::mutex lock;
  std::vector<Row> rows;
  // Bumped whenever a row is taken or freed: a pass publishes only to rows
  // that are still the ones it decoded.
  std::vector<std::uint64_t> rowGeneration;
  std::vector<std::atomic<int>> stepState;
  std::int64_t passes = 0;

  // Under `lock`.
  void refreshState(std::size_t slot) {
    const Row& r = rows[slot];
    stepState[slot] = r.results.empty() ? due : r.results.front().queuesNothing ? queuesNothing : ready;
  }

  // Takes a free row, which may generate `limit` tokens.
  int takeRow(std::optional<std::int64_t> limit) {
    std::lock_guard guard(lock);
    const auto free = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return !r.busy; });
    if (free == rows.end()) throw std::runtime_error("Every row of the loaded model is in use.");
    const auto slot = static_cast<int>(free - rows.begin());
    *free = Row{};
    free->busy = true;
    free->limit = limit;
    ++rowGeneration[static_cast<std::size_t>(slot)];
    stepState[static_cast<std::size_t>(slot)] = due;
    return slot;
  }

  // Takes a free row and prefills `prompt` with the images' rows at their
  // tokens; the prompt's logits are copied to `logits`.
  int prefillWithImages(const std::vector<TokenID>& prompt, const EncodedImages& images,
                        std::optional<std::int64_t> limit, std::vector<float>& logits) {
    const int slot = takeRow(limit);
    try {
      std::lock_guard decoderGuard(decoderLock);
      decoder->select_sequence(slot);
      decoder->reset();
      decoder->inject(nerrin::place_images(prompt, decoder->position(), images.imageToken, images.rowWidth,
                                           images.features, images.grids));
      const float* out = decoder->prefill(prompt.data(), static_cast<int>(prompt.size()));
      logits.assign(out, out + decoder->vocab_size());
    } catch (...) {
      freeRow(slot);
      throw;
    }
    std::lock_guard guard(lock);
    ++promptPasses;
    return slot;
  }

  // A text row's prompt from its queueing to its start (a PendingRow's).
  struct QueuedPrompt {
    int slot = -1;
    std::vector<TokenID> prompt;
    std::vector<float> logits;   // after the prompt, once done
    bool done = false;           // under `lock`
    std::exception_ptr failure;  // what its prefill threw
  };
  std::vector<std::shared_ptr<QueuedPrompt>> queuedPrompts;  // under `lock`
  std::int64_t promptPasses = 0;                             // under `lock`

  std::shared_ptr<QueuedPrompt> queuePrompt(const std::vector<TokenID>& prompt, std::optional<std::int64_t> limit) {
    auto queued = std::make_shared<QueuedPrompt>();
    queued->prompt = prompt;
    queued->slot = takeRow(limit);
    std::lock_guard guard(lock);
    queuedPrompts.push_back(queued);
    return queued;
  }

  // A queued prompt that will not start: out of the queue, its row freed. A
  // batch that took it along meanwhile has prefilled a row nobody reads,
  // which the row's next prefill resets.
  void withdraw(const std::shared_ptr<QueuedPrompt>& queued) {
    {
      std::lock_guard guard(lock);
      std::erase(queuedPrompts, queued);
    }
    freeRow(queued->slot);
  }

  // Prefills `queued` unless another row's start took it along already,
  // with every prompt queued by then; throws what its own prefill threw.
  void start(QueuedPrompt& queued) {
    {
      std::lock_guard decoderGuard(decoderLock);
      std::vector<std::shared_ptr<QueuedPrompt>> batch;
      {
        std::lock_guard guard(lock);
        if (!queued.done) batch = std::exchange(queuedPrompts, {});
      }
      if (!batch.empty()) prefillQueued(batch);
    }
    if (queued.failure) std::rethrow_exception(queued.failure);
  }

  // Prefills the queued prompts on their rows, with `decoderLock` held. A
  // batch the decoder refuses goes again prompt by prompt, so a failure
  // stays with the row it belongs to.
  void prefillQueued(const std::vector<std::shared_ptr<QueuedPrompt>>& batch) {
    const auto vocab = static_cast<std::size_t>(decoder->vocab_size());
    const auto alone = [&](QueuedPrompt& q) {
      try {
        decoder->select_sequence(q.slot);
        decoder->reset();
        const float* out = decoder->prefill(q.prompt.data(), static_cast<int>(q.prompt.size()));
        q.logits.assign(out, out + vocab);
      } catch (...) {
        q.failure = std::current_exception();
      }
    };
    bool together = batch.size() >= 2;
    if (together) {
      try {
        std::vector<nerrin::BatchPrompt> prompts;
        for (const auto& q : batch) {
          decoder->select_sequence(q->slot);
          decoder->reset();
          prompts.push_back({q->slot, q->prompt});
        }
        const float* out = decoder->prefill_batch(prompts);
        for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->logits.assign(out + i * vocab, out + (i + 1) * vocab);
      } catch (...) {
        together = false;
      }
    }
    if (!together)
      for (const auto& q : batch) alone(*q);
    std::lock_guard guard(lock);
    promptPasses += together ? 1 : static_cast<std::int64_t>(batch.size());
    for (const auto& q : batch) q->done = true;
  }

  // `sampling` null: the row draws from its logits itself.
  void wait(int slot, TokenID token, const nerrin::SamplingParams* sampling, int step) {
    std::lock_guard guard(lock);
    Row& row = rows[static_cast<std::size_t>(slot)];
    row.token = token;
    row.draws = sampling != nullptr;
    if (sampling != nullptr) row.sampling = *sampling;
    row.step = step;
    row.waiting = true;
  }

  // One decode pass over the rows at `indices`, which are waiting and have
  // room for a result. Called with `decoderLock` held and `guard` on `lock`,
  // which is let go while the decoder runs (rows take earlier results
  // meanwhile). Throws when the engine refused the pass; no row has moved then.
  void pass(const std::vector<std::size_t>& indices, std::unique_lock<std::mutex>& guard) {
    std::vector<nerrin::BatchStep> steps;
    std::vector<std::uint64_t> generations;
    for (const std::size_t i : indices) {
      const Row& r = rows[i];
      steps.push_back({static_cast<int>(i), r.token, r.draws ? r.sampling : nerrin::SamplingParams{}, r.draws ? r.step : 0});
      generations.push_back(rowGeneration[i]);
    }
    const bool shared = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.busy; }) >= 2;
    guard.unlock();
    std::vector<int> drawn;
    try {
      drawn = decoder->decode_batch(steps);
    } catch (...) {
      guard.lock();
      throw;
    }
    // With other rows live, each must wake on its own thread to take its
    // token (or to catch up): the engine's workers spinning meanwhile would
    // only keep those threads off the CPUs. A row alone keeps the workers
    // spinning for its next step.
    if (shared) decoder->park_workers();
    const auto vocab = static_cast<std::size_t>(decoder->vocab_size());
    const float* all = decoder->batch_logits();
    guard.lock();
    ++passes;
    for (std::size_t k = 0; k < indices.size(); ++k) {
      const std::size_t i = indices[k];
      Row& r = rows[i];
      if (rowGeneration[i] != generations[k]) continue;  // freed meanwhile
      Result result;
      const bool follows = !r.limit || r.step + 1 < *r.limit;
      if (r.draws) {
        result.drawn = drawn[k];
        result.queuesNothing = true;
        r.waiting = follows;
        if (follows) {
          r.token = drawn[k];
          r.step += 1;
        }
      } else {
        r.logits.assign(all + k * vocab, all + (k + 1) * vocab);
        result.queuesNothing = !follows;
        r.waiting = false;
      }
      r.results.push_back(std::move(result));
      refreshState(i);
    }
  }

  // Whether a pass may decode row i now.
  bool passable(std::size_t i) const {
    const Row& r = rows[i];
    return r.busy && r.waiting && r.results.size() < (r.draws ? kStepsAhead : 1);
  }

  // Whether row i is about to come back for its next step: it has a result
  // to take, or it has taken one and is still busy with that token (or still
  // to queue the next one).
  bool comingBack(std::size_t i) const {
    const Row& r = rows[i];
    if (!r.busy) return false;
    if (!r.results.empty()) return true;
    if (r.limit && r.step + 1 >= *r.limit) return false;
    return !r.waiting || !r.back;
  }

  void backForStep(int slot) {
    std::lock_guard guard(lock);
    rows[static_cast<std::size_t>(slot)].back = true;
  }

  // Waits a short while for the other rows to take their results and be back
  // for their next step: their threads run while the engine's workers are
  // parked, and a pass that starts before they are done would take the CPUs
  // they need (and they would take the workers' CPUs in turn).
  void awaitRows(std::size_t self, std::unique_lock<std::mutex>& guard) {
    exec::yieldWhile(
        std::chrono::microseconds(150),
        [&] {
          for (std::size_t i = 0; i < rows.size(); ++i)
            if (i != self && comingBack(i)) return true;
          return false;
        },
        [&] {
          guard.unlock();
          std::this_thread::yield();
          guard.lock();
        });
  }

  struct Taken {
    std::optional<TokenID> drawn;  // empty: the row draws from `logits` itself
    bool queuesNothing = false;
  };

  // The row's oldest decoded step: the token the pass drew for it, or (when
  // the row draws itself) the logits after its waiting token. A row with
  // nothing decoded runs one pass for every row that is waiting and has room;
  // the others find theirs ready. A pass that fails is retried row by row
  // (the engine refuses a batch before any sequence moves), so a failure
  // stays with the row it belongs to.
  Taken resultOf(int slot, std::vector<float>& logits) {
    const auto at = static_cast<std::size_t>(slot);
    std::unique_lock guard(lock);
    if (rows[at].results.empty()) {
      if (!rows[at].waiting) throw std::logic_error("A row asked for logits without a token to decode.");
      guard.unlock();
      std::lock_guard decoderGuard(decoderLock);
      guard.lock();
      awaitRows(at, guard);
      if (rows[at].results.empty()) {  // no other pass decoded it meanwhile
        std::vector<std::size_t> waiting;
        for (std::size_t i = 0; i < rows.size(); ++i)
          if (passable(i)) waiting.push_back(i);
        try {
          pass(waiting, guard);
        } catch (const std::exception&) {
          for (const std::size_t i : waiting) {
            if (!passable(i)) continue;
            try {
              pass({i}, guard);
            } catch (const std::exception& e) {
              rows[i].waiting = false;
              rows[i].results.push_back({0, true, e.what()});
              refreshState(i);
            }
          }
        }
      }
    }
    Row& row = rows[at];
    Result result = std::move(row.results.front());
    row.results.pop_front();
    row.back = false;
    refreshState(at);
    if (!result.failure.empty()) {
      if (result.failure.find("context length exceeded") != std::string::npos)
        throw LanguageModelError(LanguageModelError::Kind::contextExceeded, result.failure);
      throw std::runtime_error(result.failure);
    }
    if (row.draws) return {result.drawn, result.queuesNothing};
    std::swap(logits, row.logits);
    return {std::nullopt, result.queuesNothing};
  }

  void freeRow(int slot) {
    std::lock_guard guard(lock);
    const auto at = static_cast<std::size_t>(slot);
    rows[at] = Row{};
    ++rowGeneration[at];
    stepState[at] = due;
  }
};

namespace {

// A row's sampling settings as the engine takes them; checked before the row
// is taken.
struct RowSampling {
  nerrin::SamplingParams params;
  float presence = 0.0f;
  float frequency = 0.0f;
  explicit RowSampling(const Sampling& sampling)
      : presence(sampling.presencePenalty), frequency(sampling.frequencyPenalty) {
    params.temperature = sampling.temperature;
    params.top_p = sampling.topP;
    params.top_k = sampling.topK;
    params.seed = sampling.seed;
    nerrin::validate_sampling(params);
  }
};

// The tokens a row with `prompt` may generate (see outputRoom); refuses an
// empty prompt.
std::optional<std::int64_t> rowRoom(const EngineModel& model, const std::vector<TokenID>& prompt,
                                    std::optional<std::int64_t> maxTokens) {
  if (prompt.empty()) throw std::runtime_error("The prompt is empty.");
  return model.outputRoom(static_cast<std::int64_t>(prompt.size()), maxTokens.value_or(INT64_MAX));
}

// One row on its own sequence of the model. The first token comes from the
// prompt's logits; every later one from the decode of the token before it,
// which the row shares with the other rows waiting in the same round.
class EngineIterator final : public TokenIterator {
 public:
  // On the row `slot`, whose prompt has been prefilled into `logits`.
  EngineIterator(std::shared_ptr<EngineModel> owner, EngineModel::Impl& impl, int slot,
                 const std::vector<TokenID>& prompt, std::vector<float> logits, const RowSampling& sampling,
                 std::optional<std::int64_t> max)
      : owner_(std::move(owner)),
        impl_(impl),
        params_(sampling.params),
        max_(max),
        presence_(sampling.presence),
        frequency_(sampling.frequency),
        logits_(std::move(logits)),
        slot_(slot) {
    const std::size_t keep = std::min(prompt.size(), Sampling::kPenaltyWindow);
    window_.assign(prompt.end() - static_cast<std::ptrdiff_t>(keep), prompt.end());
    try {
      pending_ = sample(0);
    } catch (...) {
      impl_.freeRow(slot_);
      throw;
    }
  }
  ~EngineIterator() override { impl_.freeRow(slot_); }

  std::optional<TokenID> next() override {
    if (max_ && generated_ >= *max_) return std::nullopt;
    bool queued = false;
    if (generated_ > 0) {
      const EngineModel::Impl::Taken taken = impl_.resultOf(slot_, logits_);
      pending_ = taken.drawn ? *taken.drawn : sample(static_cast<int>(generated_));
      queued = taken.drawn.has_value();
    }
    ++generated_;
    window_.push_back(pending_);
    if (window_.size() > Sampling::kPenaltyWindow) window_.pop_front();
    // Queued for the next pass only when another token may follow (a pass
    // that drew this token has queued it already). Without penalties the
    // pass draws exactly what sample() would.
    const bool penalised = presence_ != 0.0f || frequency_ != 0.0f;
    if (!queued && (!max_ || generated_ < *max_))
      impl_.wait(slot_, pending_, penalised ? nullptr : &params_, static_cast<int>(generated_));
    return pending_;
  }
  std::int64_t generatedCount() const override { return generated_; }
  bool stepReady() const override {
    return generated_ == 0 || (max_ && generated_ >= *max_) ||
           impl_.stepState[static_cast<std::size_t>(slot_)].load() != EngineModel::Impl::due;
  }
  bool nextStepQueued() const override {
    return (max_ && generated_ >= *max_) ||
           (generated_ > 0 && impl_.stepState[static_cast<std::size_t>(slot_)].load() == EngineModel::Impl::queuesNothing);
  }
  std::optional<std::int64_t> maxTokens() const override { return max_; }
  void backForStep() override { impl_.backForStep(slot_); }

 private:
  TokenID sample(int step) {
    const auto vocab = static_cast<int>(logits_.size());
    if (presence_ == 0.0f && frequency_ == 0.0f) return nerrin::sample_token(logits_.data(), vocab, params_, step);
    std::map<TokenID, int> counts;
    for (const TokenID t : window_)
      if (t >= 0 && t < vocab) ++counts[t];
    for (const auto& [t, n] : counts) logits_[static_cast<std::size_t>(t)] -= presence_ + frequency_ * static_cast<float>(n);
    return nerrin::sample_token(logits_.data(), vocab, params_, step);
  }

  std::shared_ptr<EngineModel> owner_;  // keeps the weights alive while the row lives
  EngineModel::Impl& impl_;
  nerrin::SamplingParams params_;
  std::optional<std::int64_t> max_;
  float presence_ = 0.0f;
  float frequency_ = 0.0f;
  std::deque<TokenID> window_;
  std::vector<float> logits_;
  int slot_ = -1;
  TokenID pending_ = 0;
  std::int64_t generated_ = 0;
};

}  // namespace

EngineModel::~EngineModel() = default;

namespace {

// The model's own longest context, from its config (a vision model's text
// part may hold it); 4,096 when the config does not say.
std::int64_t configuredContext(const nerrin::Json& config) {
  for (const nerrin::Json* part : {&config, config.find("text_config")}) {
    if (part == nullptr) continue;
    if (const nerrin::Json* n = part->find("max_position_embeddings");
        n != nullptr && n->kind == nerrin::Json::Kind::Number && n->number >= 1)
      return static_cast<std::int64_t>(std::min(n->number, 1e15));
  }
  return 4096;
}

// Per token of context: keys and values (one compressed row for latent
// attention) of every layer that keeps its own cache, doubled because a
// cache grows by doubling and so holds up to twice the rows in use. A
// sliding-window layer's cache is a ring of its window and a prefill chunk
// less one row, whatever the context: a fixed size, not a per-token one.
EngineMemoryFigures memoryFiguresOf(const nerrin::DecoderWeights& weights, const nerrin::LoadOptions& load) {
  const nerrin::DecoderConfig& c = weights.config;
  const bool latent = c.kv_lora_rank >= 1;
  const std::int64_t element = nerrin::kv_cache_f16(load, c, false) && !latent ? 2 : 4;
  const std::int64_t ringRows = static_cast<std::int64_t>(c.sliding_window) + std::max(load.prefill_chunk, 1) - 1;
  std::int64_t row = 0;
  std::int64_t fixed = 0;
  for (int i = 0; i < c.num_hidden_layers + c.mtp_layers; ++i) {
    if (c.is_linear(i) || c.kv_source_of(i) != i || c.kv_heads_of(i) <= 0) continue;
    const std::int64_t width = latent ? c.kv_lora_rank + c.qk_rope_head_dim
                                      : static_cast<std::int64_t>(c.kv_heads_of(i)) * c.head_dim_of(i);
    const std::int64_t layerRow = (latent ? 1 : 2) * width * element;
    if (c.is_sliding(i)) fixed += ringRows * layerRow;
    else row += layerRow;
  }
  // A batched CPU load holds its decode step's codes once more (interleaved).
  const bool copies = load.backend == "cpu" && nerrin::interleaves_for_few_inputs(load);
  return {weights.matrix_bytes() + (copies ? weights.interleaved_code_bytes() : 0), 2 * row, fixed};
}

bool isTemplateSyntax(std::string_view message) { return message.starts_with("nerrin: chat template line "); }

}  // namespace

std::shared_ptr<EngineModel> EngineModel::load(const std::string& directory, const EngineLoadOptions& options) {
  nerrin::ChatTemplateContext context;
  std::optional<nerrin::ChatTemplate> chatTemplate;
  try {
    chatTemplate.emplace(nerrin::load_chat_template(directory, &context));
  } catch (const std::exception& e) {
    throw LanguageModelError(isTemplateSyntax(e.what()) ? LanguageModelError::Kind::templateSyntax
                                                        : LanguageModelError::Kind::modelLoad,
                             e.what());
  }
  try {
    nerrin::LoadOptions load;
    load.backend = options.backend;
    // Test builds may take a software GPU (Mesa's lavapipe), which "auto" leaves alone.
    if (load.backend == "auto") {
      if (auto forced = posix::testBuildSetting(posix::TestBuildSetting::engineBackend)) load.backend = *forced;
    }
    load.max_sequences = std::max(1, options.maxRows);
    load.threads = options.threads;
    std::shared_ptr<EngineModel> out(new EngineModel());
    out->impl_ = std::make_unique<Impl>(nerrin::DecoderWeights::load(directory, ""),
                                        nerrin::Tokenizer::load(directory + "/tokenizer.json"),
                                        std::move(*chatTemplate), std::move(context));
    Impl& impl = *out->impl_;
    load.backend = nerrin::resolve_backend(*impl.weights, load);
    // Every model runs on the engine's fastest path that stays within its
    // reference tolerances: 8-bit inputs to the quantized products and, on the
    // CPU, a half-precision key/value cache (see use_fast_path): integer dot
    // products for decode and prefill, half the bytes attention reads.
    nerrin::use_fast_path(load, impl.weights->config);
    impl.figures = memoryFiguresOf(*impl.weights, load);
    // The model's own maximum (or the caller's), no more than one row's KV
    // cache can take beside the weights in the machine's memory.
    std::int64_t window = configuredContext(impl.weights->config_json);
    if (options.maxContext > 0) window = std::min<std::int64_t>(window, options.maxContext);
    const std::int64_t memory = options.memoryBytes > 0 ? options.memoryBytes : physicalMemoryBytes();
    window = std::min(window, contextTokensWithin(memory, impl.figures, options.images));
    window = std::min<std::int64_t>(window, std::numeric_limits<std::int32_t>::max());
    if (window < 2) throw std::runtime_error("nerrin: the machine's memory leaves no room for this model's context");
    impl.context = window;
    load.max_context = static_cast<std::int32_t>(window);
    impl.decoder = nerrin::make_decoder(impl.weights, load);
    impl.rows.resize(static_cast<std::size_t>(load.max_sequences));
    impl.rowGeneration.assign(static_cast<std::size_t>(load.max_sequences), 0);
    impl.stepState = std::vector<std::atomic<int>>(static_cast<std::size_t>(load.max_sequences));
    std::optional<TokenID> eos;
    if (!impl.templateContext.eos_token.empty()) {
      const int id = impl.tokenizer.token_to_id(impl.templateContext.eos_token);
      if (id >= 0) eos = id;
    }
    impl.tokenizerView = std::make_unique<EngineTokenizer>(impl.tokenizer, eos);
    if (options.images)
      impl.vision = nerrin::VisionEncoder::load(directory, load.backend, static_cast<unsigned>(options.threads));
    for (const std::int32_t id : impl.decoder->eos_token_ids()) out->configuration_.eosTokenIDs.insert(id);
    return out;
  } catch (const LanguageModelError&) {
    throw;
  } catch (const std::exception& e) {
    throw LanguageModelError(LanguageModelError::Kind::modelLoad, e.what());
  }
}

namespace {

std::vector<nerrin::ChatMessage> templateMessages(const std::vector<ChatTurn>& turns) {
  std::vector<nerrin::ChatMessage> messages;
  messages.reserve(turns.size());
  for (const ChatTurn& t : turns) {
    nerrin::ChatMessage m{t.role, t.content, false};
    for (const ToolCall& call : t.toolCalls) m.tool_calls.push_back({call.id, call.name, call.argumentsJSON});
    m.tool_call_id = t.toolCallID;
    messages.push_back(std::move(m));
  }
  return messages;
}

// A render's failure is the template's: its message names the line.
template <class Render>
std::string renderTemplate(Render&& render) {
  try {
    return render();
  } catch (const std::exception& e) {
    throw LanguageModelError(LanguageModelError::Kind::templateRender, e.what());
  }
}

}  // namespace

std::vector<TokenID> EngineModel::prepare(const std::vector<ChatTurn>& turns, const std::string& toolsJSON) const {
  nerrin::ChatTemplateContext context = impl_->templateContext;
  context.add_generation_prompt = true;
  context.extra_flags["enable_thinking"] = false;
  context.tools_json = toolsJSON;
  const std::vector<nerrin::ChatMessage> messages = templateMessages(turns);
  const std::string text = renderTemplate([&] { return impl_->chatTemplate.render(messages, context); });
  return impl_->tokenizer.encode(text, false);
}

std::int64_t EngineModel::contextWindow() const { return impl_->context; }

std::int64_t EngineModel::outputRoom(std::int64_t promptTokens, std::int64_t requested) const {
  if (promptTokens >= impl_->context)
    throw LanguageModelError(LanguageModelError::Kind::contextExceeded,
                             "nerrin: a prompt of " + std::to_string(promptTokens) +
                                 " tokens leaves no room in the model's context of " + std::to_string(impl_->context) +
                                 " tokens");
  return std::min(requested, impl_->context - promptTokens);
}

EngineMemoryFigures EngineModel::memoryFigures() const { return impl_->figures; }

struct PendingRow::State {
  std::shared_ptr<EngineModel> owner;  // keeps the model alive while the row waits
  EngineModel::Impl* impl = nullptr;
  std::shared_ptr<EngineModel::Impl::QueuedPrompt> queued;
  RowSampling sampling;
  std::optional<std::int64_t> max;
  bool started = false;
  ~State() {
    if (!started) impl->withdraw(queued);
  }
};

PendingRow::PendingRow(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingRow::PendingRow(PendingRow&&) noexcept = default;
PendingRow& PendingRow::operator=(PendingRow&&) noexcept = default;
PendingRow::~PendingRow() = default;

PendingRow EngineModel::queueRow(const std::vector<TokenID>& prompt, const Sampling& sampling,
                                 std::optional<std::int64_t> maxTokens) {
  const RowSampling checked(sampling);
  const std::optional<std::int64_t> max = rowRoom(*this, prompt, maxTokens);
  auto queued = impl_->queuePrompt(prompt, max);
  return PendingRow(std::unique_ptr<PendingRow::State>(
      new PendingRow::State{shared_from_this(), impl_.get(), std::move(queued), checked, max}));
}

std::unique_ptr<TokenIterator> EngineModel::startRow(PendingRow row) {
  PendingRow::State& state = *row.state_;
  impl_->start(*state.queued);  // a failure leaves the row to `row`, which frees it
  state.started = true;
  Impl::QueuedPrompt& q = *state.queued;
  return std::make_unique<EngineIterator>(state.owner, *impl_, q.slot, q.prompt, std::move(q.logits), state.sampling,
                                          state.max);
}

std::unique_ptr<TokenIterator> EngineModel::makeIterator(const std::vector<TokenID>& prompt, const Sampling& sampling,
                                                         std::optional<std::int64_t> maxTokens) {
  return startRow(queueRow(prompt, sampling, maxTokens));
}

bool EngineModel::acceptsImages() const { return impl_->vision != nullptr; }

std::string EngineModel::backend() const { return impl_->decoder->backend(); }

std::pair<std::int32_t, std::int32_t> EngineModel::imageTargetSize(std::int32_t width, std::int32_t height) const {
  if (!impl_->vision) throw std::runtime_error("The model takes no images.");
  if (width < 1 || height < 1) throw std::runtime_error("An image has no pixels.");
  return impl_->vision->target_size(width, height);
}

std::int64_t EngineModel::imageTokens(std::int32_t width, std::int32_t height) const {
  if (!impl_->vision) throw std::runtime_error("The model takes no images.");
  std::lock_guard guard(impl_->visionLock);
  return impl_->vision->tokens_for(width, height);
}

ImagePrompt EngineModel::prepareWithImages(const std::string& role, const std::string& text,
                                           const std::vector<ChatImage>& images,
                                           const std::map<std::string, bool>& templateFlags, bool textFirst) const {
  Impl& impl = *impl_;
  if (!impl.vision) throw std::runtime_error("The model takes no images.");
  if (images.empty()) throw std::runtime_error("An image prompt needs at least one image.");
  nerrin::ChatTemplateContext context = impl.templateContext;
  context.add_generation_prompt = true;
  context.extra_flags["enable_thinking"] = false;
  for (const auto& [name, flag] : templateFlags) context.extra_flags[name] = flag;
  const auto renderedTokens = [&](const std::string& content) {
    return impl.tokenizer.encode(renderTemplate([&] { return impl.chatTemplate.render({{role, content, true}}, context); }),
                                 false);
  };
  std::vector<int> single = renderedTokens(text);

  auto encoded = std::make_shared<EncodedImages>();
  encoded->imageToken = impl.vision->image_token_id();
  encoded->rowWidth = impl.vision->text_hidden_size();
  if (std::count(single.begin(), single.end(), encoded->imageToken) != 1)
    throw std::runtime_error("The chat template must write exactly one image token for an image message.");
  auto at = static_cast<std::size_t>(std::find(single.begin(), single.end(), encoded->imageToken) - single.begin());
  // The frame: the image token with the special tokens right around it (a
  // begin and end marker for most families), repeated once per image.
  const auto special = [&](int id) { return id != encoded->imageToken && impl.tokenizer.decode({id}, true).empty(); };
  std::size_t first = at, last = at + 1;
  while (first > 0 && special(single[first - 1])) --first;
  while (last < single.size() && special(single[last])) ++last;
  if (textFirst) {
    // The text's own tokens are what a render without text lacks after the
    // frame: what follows the frame, less the tail both renders share.
    const std::vector<int> bare = renderedTokens("");
    std::size_t tail = 0;
    while (tail < single.size() - last && tail + last < bare.size() &&
           single[single.size() - 1 - tail] == bare[bare.size() - 1 - tail])
      ++tail;
    const bool agree = bare.size() >= last && tail < single.size() - last &&
                       std::equal(bare.begin(), bare.begin() + static_cast<std::ptrdiff_t>(last), single.begin());
    if (agree) {
      const auto textBegin = single.begin() + static_cast<std::ptrdiff_t>(last);
      const auto textEnd = single.end() - static_cast<std::ptrdiff_t>(tail);
      std::vector<int> reordered(single.begin(), single.begin() + static_cast<std::ptrdiff_t>(first));
      reordered.insert(reordered.end(), textBegin, textEnd);
      const std::size_t frameAt = reordered.size();
      reordered.insert(reordered.end(), single.begin() + static_cast<std::ptrdiff_t>(first), textBegin);
      reordered.insert(reordered.end(), textEnd, single.end());
      at = frameAt + (at - first);
      last = frameAt + (last - first);
      first = frameAt;
      single = std::move(reordered);
    }
  }

  ImagePrompt out;
  out.tokens.assign(single.begin(), single.begin() + static_cast<std::ptrdiff_t>(first));
  {
    std::lock_guard guard(impl.visionLock);
    for (const ChatImage& image : images) {
      const auto [tw, th] = impl.vision->target_size(image.width, image.height);
      if (tw != image.width || th != image.height)
        throw std::runtime_error("An image is not at the size the model's image tower takes.");
      const std::int32_t count = impl.vision->tokens_for(image.width, image.height);
      if (count <= 0) throw std::runtime_error("The image tower made no tokens of an image.");
      for (std::size_t k = first; k < last; ++k) {
        if (k == at) out.tokens.insert(out.tokens.end(), static_cast<std::size_t>(count), encoded->imageToken);
        else out.tokens.push_back(single[k]);
      }
      nerrin::Image pixels{image.width, image.height, image.rgb};
      encoded->features.push_back(impl.vision->encode_features(pixels));
      if (const auto grid = impl.vision->token_grid(image.width, image.height); grid.first >= 1)
        encoded->grids.push_back(grid);
    }
  }
  if (!encoded->grids.empty() && encoded->grids.size() != images.size())
    throw std::runtime_error("The image tower gave a token grid for only some images.");
  out.tokens.insert(out.tokens.end(), single.begin() + static_cast<std::ptrdiff_t>(last), single.end());
  out.images = std::move(encoded);
  return out;
}

std::unique_ptr<TokenIterator> EngineModel::makeIterator(const ImagePrompt& prompt, const Sampling& sampling,
                                                         std::optional<std::int64_t> maxTokens) {
  if (!prompt.images) return makeIterator(prompt.tokens, sampling, maxTokens);
  const RowSampling checked(sampling);
  const std::optional<std::int64_t> max = rowRoom(*this, prompt.tokens, maxTokens);
  std::vector<float> logits;
  const int slot = impl_->prefillWithImages(prompt.tokens, *prompt.images, max, logits);
  return std::make_unique<EngineIterator>(shared_from_this(), *impl_, slot, prompt.tokens, std::move(logits), checked,
                                          max);
}

RerankModel EngineModel::reranker() {
  RerankModel out;
  out.architecture = impl_->decoder->architecture();
  out.encode = [self = shared_from_this()](std::string_view text) { return self->impl_->tokenizer.encode(text, false); };
  out.tokenID = [self = shared_from_this()](std::string_view text) { return self->tokenizer().tokenID(text); };
  out.answerLogits = [self = shared_from_this()](const std::vector<std::vector<TokenID>>& prompts, TokenID no,
                                                 TokenID yes) {
    Impl& impl = *self->impl_;
    // Scored on a free row, which stays free, with the decoder held
    // throughout: a row taken meanwhile touches its sequence only under the
    // decoder, and resets it before its own prefill.
    std::lock_guard decoderGuard(impl.decoderLock);
    int slot = -1;
    {
      std::lock_guard guard(impl.lock);
      const auto free = std::find_if(impl.rows.begin(), impl.rows.end(), [](const Impl::Row& r) { return !r.busy; });
      if (free == impl.rows.end()) throw std::runtime_error("Every row of the loaded model is in use.");
      slot = static_cast<int>(free - impl.rows.begin());
    }
    nerrin::Model& model = *impl.decoder;
    if (no < 0 || yes < 0 || no >= model.vocab_size() || yes >= model.vocab_size())
      throw RerankScoringError(RerankScoringError::Kind::missingAnswerTokens);
    model.select_sequence(slot);
    std::vector<float> logits;
    for (const std::vector<TokenID>& prompt : prompts) {
      model.reset();
      const float* row = model.prefill(prompt.data(), static_cast<int>(prompt.size()));
      logits.push_back(row[no]);
      logits.push_back(row[yes]);
    }
    model.reset();
    return logits;
  };
  return out;
}

const Tokenizer& EngineModel::tokenizer() const { return *impl_->tokenizerView; }
std::vector<TokenID> EngineModel::encodeText(std::string_view text) const { return impl_->tokenizer.encode(text, false); }
std::int64_t EngineModel::weightBytes() const { return impl_->decoder->weight_bytes(); }

int EngineModel::freeRows() const {
  std::lock_guard guard(impl_->lock);
  return static_cast<int>(std::count_if(impl_->rows.begin(), impl_->rows.end(), [](const Impl::Row& r) { return !r.busy; }));
}

EngineModel::ThreadPlacement::ThreadPlacement(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t was;
  CPU_ZERO(&was);
  if (pthread_getaffinity_np(pthread_self(), sizeof was, &was) != 0) return;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  for (const int cpu : cpus)
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &kept);
  // A refusal (the process's CPUs changed meanwhile) leaves the thread where it was.
  if (CPU_COUNT(&kept) == 0 || pthread_setaffinity_np(pthread_self(), sizeof kept, &kept) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &was)) previous_.push_back(cpu);
}

EngineModel::ThreadPlacement::~ThreadPlacement() {
  if (previous_.empty()) return;
  cpu_set_t was;
  CPU_ZERO(&was);
  for (const int cpu : previous_) CPU_SET(cpu, &was);
  pthread_setaffinity_np(pthread_self(), sizeof was, &was);
}

EngineModel::ThreadPlacement EngineModel::keepBesideWorkers() const {
  return ThreadPlacement(impl_->decoder->caller_cpus());  // fixed at load: no lock
}

std::int64_t EngineModel::decodePasses() const {
  std::lock_guard guard(impl_->lock);
  return impl_->passes;
}

std::int64_t EngineModel::promptPasses() const {
  std::lock_guard guard(impl_->lock);
  return impl_->promptPasses;
}

}  // namespace tolvane::lm
