#include "compute-service/LanguageModel/engine_runtime.h"

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>

#include "engine/cpu/make_decoder_cpu.h"
#include "engine/model/decoder_weights.h"
#include "engine/model_api/model.h"
#include "engine/model_api/sampling.h"
#include "engine/service/text_stream.h"
#include "engine/template/chat_template.h"
#include "engine/text/tokenizer.h"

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

struct EngineModel::Impl {
  // One decoder per row over the same weights: each keeps its own KV cache
  // and working rows, the weights are loaded and mapped once.
  std::shared_ptr<nerrin::DecoderWeights> weights;
  nerrin::LoadOptions loadOptions;
  std::vector<std::unique_ptr<nerrin::Model>> decoders;
  nerrin::Tokenizer tokenizer;
  nerrin::ChatTemplate chatTemplate;
  nerrin::ChatTemplateContext templateContext;
  std::unique_ptr<EngineTokenizer> tokenizerView;
  mutable std::mutex slotsLock;
  std::vector<bool> busy;

  int takeSlot() {
    std::lock_guard guard(slotsLock);
    const auto free = std::find(busy.begin(), busy.end(), false);
    if (free == busy.end()) throw std::runtime_error("Every row of the loaded model is in use.");
    const auto slot = static_cast<std::size_t>(free - busy.begin());
    // Built on first use of a slot so an idle batch holds one KV cache only.
    if (!decoders[slot]) decoders[slot] = nerrin::make_decoder_cpu(weights, loadOptions);
    *free = true;
    return static_cast<int>(slot);
  }
  void freeSlot(int slot) {
    std::lock_guard guard(slotsLock);
    busy[static_cast<std::size_t>(slot)] = false;
  }
};

namespace {

// One row on its own sequence slot. The first token comes from the prompt's
// logits; every later one costs one decode of the token before it.
class EngineIterator final : public TokenIterator {
 public:
  EngineIterator(std::shared_ptr<EngineModel> owner, EngineModel::Impl& impl, const std::vector<TokenID>& prompt,
                 const Sampling& sampling, std::optional<std::int64_t> maxTokens)
      : owner_(std::move(owner)), impl_(impl), max_(maxTokens) {
    params_.temperature = sampling.temperature;
    params_.top_p = sampling.topP;
    params_.top_k = sampling.topK;
    params_.seed = sampling.seed;
    presence_ = sampling.presencePenalty;
    frequency_ = sampling.frequencyPenalty;
    const std::size_t keep = std::min(prompt.size(), Sampling::kPenaltyWindow);
    window_.assign(prompt.end() - static_cast<std::ptrdiff_t>(keep), prompt.end());
    nerrin::validate_sampling(params_);
    if (prompt.empty()) throw std::runtime_error("The prompt is empty.");
    slot_ = impl_.takeSlot();
    model_ = impl_.decoders[static_cast<std::size_t>(slot_)].get();
    try {
      model_->reset();
      const float* logits = model_->prefill(prompt.data(), static_cast<int>(prompt.size()));
      pending_ = sample(logits, 0);
    } catch (...) {
      impl_.freeSlot(slot_);
      throw;
    }
  }
  ~EngineIterator() override { impl_.freeSlot(slot_); }

  std::optional<TokenID> next() override {
    if (max_ && generated_ >= *max_) return std::nullopt;
    if (generated_ > 0) {
      const float* logits = model_->decode(pending_);
      pending_ = sample(logits, static_cast<int>(generated_));
    }
    ++generated_;
    window_.push_back(pending_);
    if (window_.size() > Sampling::kPenaltyWindow) window_.pop_front();
    return pending_;
  }
  std::int64_t generatedCount() const override { return generated_; }
  std::optional<std::int64_t> maxTokens() const override { return max_; }

 private:
  TokenID sample(const float* logits, int step) {
    const int vocab = model_->vocab_size();
    if (presence_ == 0.0f && frequency_ == 0.0f) return nerrin::sample_token(logits, vocab, params_, step);
    penalised_.assign(logits, logits + vocab);
    std::map<TokenID, int> counts;
    for (const TokenID t : window_)
      if (t >= 0 && t < vocab) ++counts[t];
    for (const auto& [t, n] : counts) penalised_[static_cast<std::size_t>(t)] -= presence_ + frequency_ * static_cast<float>(n);
    return nerrin::sample_token(penalised_.data(), vocab, params_, step);
  }

  std::shared_ptr<EngineModel> owner_;  // keeps the weights alive while the row lives
  EngineModel::Impl& impl_;
  nerrin::SamplingParams params_;
  std::optional<std::int64_t> max_;
  float presence_ = 0.0f;
  float frequency_ = 0.0f;
  std::deque<TokenID> window_;
  std::vector<float> penalised_;
  int slot_ = -1;
  nerrin::Model* model_ = nullptr;
  TokenID pending_ = 0;
  std::int64_t generated_ = 0;
};

}  // namespace

EngineModel::~EngineModel() = default;

std::shared_ptr<EngineModel> EngineModel::load(const std::string& directory, const EngineLoadOptions& options) {
  nerrin::LoadOptions load;
  load.backend = "cpu";
  load.max_sequences = 1;
  load.threads = options.threads;
  load.max_context = options.maxContext;
  nerrin::ChatTemplateContext context;
  nerrin::ChatTemplate chatTemplate = nerrin::load_chat_template(directory, &context);
  std::shared_ptr<EngineModel> out(new EngineModel());
  out->impl_.reset(new Impl{nerrin::DecoderWeights::load(directory, ""), load, {},
                            nerrin::Tokenizer::load(directory + "/tokenizer.json"), std::move(chatTemplate),
                            std::move(context), nullptr, {}, {}});
  Impl& impl = *out->impl_;
  const auto rows = static_cast<std::size_t>(std::max(1, options.maxRows));
  impl.decoders.resize(rows);
  impl.decoders[0] = nerrin::make_decoder_cpu(impl.weights, load);
  impl.busy.assign(rows, false);
  std::optional<TokenID> eos;
  if (!impl.templateContext.eos_token.empty()) {
    const int id = impl.tokenizer.token_to_id(impl.templateContext.eos_token);
    if (id >= 0) eos = id;
  }
  impl.tokenizerView = std::make_unique<EngineTokenizer>(impl.tokenizer, eos);
  for (const std::int32_t id : impl.decoders[0]->eos_token_ids()) out->configuration_.eosTokenIDs.insert(id);
  return out;
}

std::vector<TokenID> EngineModel::prepare(const std::vector<ChatTurn>& turns) const {
  std::vector<nerrin::ChatMessage> messages;
  messages.reserve(turns.size());
  for (const ChatTurn& t : turns) messages.push_back({t.role, t.content, false});
  nerrin::ChatTemplateContext context = impl_->templateContext;
  context.add_generation_prompt = true;
  context.extra_flags["enable_thinking"] = false;
  const std::string text = impl_->chatTemplate.render(messages, context);
  return impl_->tokenizer.encode(text, false);
}

std::unique_ptr<TokenIterator> EngineModel::makeIterator(const std::vector<TokenID>& prompt, const Sampling& sampling,
                                                         std::optional<std::int64_t> maxTokens) {
  return std::make_unique<EngineIterator>(shared_from_this(), *impl_, prompt, sampling, maxTokens);
}

RerankModel EngineModel::reranker() {
  RerankModel out;
  out.architecture = impl_->decoders[0]->architecture();
  out.encode = [self = shared_from_this()](std::string_view text) { return self->impl_->tokenizer.encode(text, false); };
  out.tokenID = [self = shared_from_this()](std::string_view text) { return self->tokenizer().tokenID(text); };
  out.answerLogits = [self = shared_from_this()](const std::vector<std::vector<TokenID>>& prompts, TokenID no,
                                                 TokenID yes) {
    Impl& impl = *self->impl_;
    const int slot = impl.takeSlot();
    std::vector<float> logits;
    try {
      nerrin::Model& model = *impl.decoders[static_cast<std::size_t>(slot)];
      if (no < 0 || yes < 0 || no >= model.vocab_size() || yes >= model.vocab_size())
        throw RerankScoringError(RerankScoringError::Kind::missingAnswerTokens);
      for (const std::vector<TokenID>& prompt : prompts) {
        model.reset();
        const float* row = model.prefill(prompt.data(), static_cast<int>(prompt.size()));
        logits.push_back(row[no]);
        logits.push_back(row[yes]);
      }
      model.reset();
    } catch (...) {
      impl.freeSlot(slot);
      throw;
    }
    impl.freeSlot(slot);
    return logits;
  };
  return out;
}

const Tokenizer& EngineModel::tokenizer() const { return *impl_->tokenizerView; }
std::int64_t EngineModel::weightBytes() const { return impl_->decoders[0]->weight_bytes(); }

int EngineModel::freeRows() const {
  std::lock_guard guard(impl_->slotsLock);
  return static_cast<int>(std::count(impl_->busy.begin(), impl_->busy.end(), false));
}

}  // namespace tolvane::lm
