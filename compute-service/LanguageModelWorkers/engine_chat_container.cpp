/*
 * Turns the engine model's token stream into the chat events the worker consumes. The container
 * renders messages and tools into prompt tokens, then starts a generation that owns the token
 * iterator and shares the model. Each token passes through the detokenizer, the stop string filter
 * and the tool call processor, in that order, and what comes out waits in a queue until the caller
 * pulls it. Whatever ends the answer, the last event is one completion record with the token
 * counts and the reason.
 */
#include "compute-service/LanguageModelWorkers/engine_chat_container.h"

#include <deque>
#include <random>

#include <nlohmann/json.hpp>

#include "compute-service/LanguageModel/batch_row_decoder.h"
#include "compute-service/LanguageModel/model_stop_string_filter.h"

namespace tolvane::lm {
namespace {

class EngineChatGeneration final : public ChatGeneration {
 public:
  EngineChatGeneration(std::shared_ptr<EngineModel> model, std::unique_ptr<TokenIterator> iterator,
                       std::int64_t promptTokens)
      : model_(std::move(model)),
        iterator_(std::move(iterator)),
        detokenizer_(model_->tokenizer().makeDetokenizer()),
        filter_(model_->configuration().stopStrings.value_or(model_->configuration().extraEOSTokens)),
        toolCalls_(makeJsonToolCallProcessor()),
        stopIDs_(rowStopTokenIDs(model_->tokenizer(), model_->configuration())),
        promptTokens_(promptTokens) {}

  // One step may queue nothing, when its text is held back, or several events, so this steps until
  // something is queued or the generation has ended. If the token that reaches the maximum also
  // yields text, three calls return the text, the completion and then nullopt.
  std::optional<GenerationEvent> next() override {
    while (events_.empty() && !ended_) step();
    if (events_.empty()) return std::nullopt;
    GenerationEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  void step() {
    const std::optional<TokenID> token = iterator_->next();
    if (!token) return finish(iterator_->generatedCount(), "length");
    // The ending token is already in the generated count but is no part of the answer, hence the
    // minus one: three text tokens and a stop token report 3.
    if (token == model_->tokenizer().unknownTokenID() || stopIDs_.count(*token) != 0)
      return finish(iterator_->generatedCount() - 1, "stop");
    detokenizer_->append(*token);
    const std::optional<std::string> text = detokenizer_->next();
    if (text) {
      const ModelStopStringFilter::Result filtered = filter_.process(*text);
      if (filtered.text && !filtered.text->empty()) visible(*filtered.text);
      if (filtered.stopped) return finish(iterator_->generatedCount(), "stop");
    }
    // Checked after the token's text is queued, so the last allowed token still reaches the
    // caller.
    const std::optional<std::int64_t> max = iterator_->maxTokens();
    if (max && iterator_->generatedCount() >= *max) finish(iterator_->generatedCount(), "length");
  }

  void visible(const std::string& piece) {
    if (const std::optional<std::string> shown = toolCalls_->processChunk(piece); shown && !shown->empty())
      events_.push_back({GenerationEvent::Kind::text, *shown, {}, 0, 0, {}});
    takeCalls();
  }

  // The processor's list keeps earlier calls, so callsTaken_ marks how many are already queued:
  // with one taken and two listed, only index 1 is added.
  void takeCalls() {
    const std::vector<ToolCall>& calls = toolCalls_->toolCalls();
    for (; callsTaken_ < calls.size(); ++callsTaken_)
      events_.push_back({GenerationEvent::Kind::toolCall, {}, calls[callsTaken_], 0, 0, {}});
  }

  // Flushes the stages in stream order, since each may release text into the next; the completion
  // goes last because an event after it breaks the stream for the worker.
  void finish(std::int64_t generated, const char* reason) {
    // The detokenizer's held-back tail (an unfinished character) is text the
    // model produced: it goes the way of every other piece.
    if (const std::string tail = detokenizer_->finish(); !tail.empty() && !filter_.stopped()) {
      const ModelStopStringFilter::Result filtered = filter_.process(tail);
      if (filtered.text && !filtered.text->empty()) visible(*filtered.text);
      if (filtered.stopped) reason = "stop";
    }
    // Text withheld as a possible start of a stop string is ordinary text once no more can follow;
    // after a real stop it stays dropped.
    if (filter_.hasStopStrings() && !filter_.stopped()) {
      const std::string pending = filter_.takePending();
      if (!pending.empty()) visible(pending);
    }
    const std::string rest = toolCalls_->endOfStream();
    if (!rest.empty()) events_.push_back({GenerationEvent::Kind::text, rest, {}, 0, 0, {}});
    takeCalls();
    events_.push_back({GenerationEvent::Kind::completion, {}, {}, promptTokens_, std::max<std::int64_t>(generated, 0), reason});
    ended_ = true;
  }

  // Declared first because the initializers of the detokenizer, filter and stop IDs read model_
  // after the parameter has been moved from.
  std::shared_ptr<EngineModel> model_;
  std::unique_ptr<TokenIterator> iterator_;
  std::unique_ptr<StreamingDetokenizer> detokenizer_;
  ModelStopStringFilter filter_;
  std::unique_ptr<ToolCallProcessor> toolCalls_;
  std::set<TokenID> stopIDs_;
  std::int64_t promptTokens_;
  std::deque<GenerationEvent> events_;
  std::size_t callsTaken_ = 0;
  bool ended_ = false;
};

}  // namespace

Sampling engineSampling(const GenerationParameters& parameters) {
  Sampling s;
  s.temperature = parameters.temperature;
  s.topP = parameters.topP;
  s.topK = static_cast<int>(parameters.topK);
  // The engine's draw is a pure function of its seed: without a seed of the
  // request's own, each generation draws a fresh one.
  if (parameters.seed) s.seed = *parameters.seed;
  else {
    std::random_device device;
    // The cast widens before the shift; shifting a 32-bit value by 32 would be undefined.
    s.seed = (static_cast<std::uint64_t>(device()) << 32) | device();
  }
  s.presencePenalty = parameters.presencePenalty.value_or(0.0f);
  s.frequencyPenalty = parameters.frequencyPenalty.value_or(0.0f);
  return s;
}

std::vector<ChatTurn> chatTurns(const std::vector<ChatMessage>& messages) {
  std::vector<ChatTurn> turns;
  turns.reserve(messages.size());
  for (const ChatMessage& m : messages) turns.push_back({m.role, m.content, m.toolCalls, m.toolCallID.value_or("")});
  return turns;
}

// No tools gives an empty string, while an empty list gives "[]".
std::string toolsJSON(const std::optional<std::vector<nlohmann::json>>& tools) {
  if (!tools) return {};
  return nlohmann::json(*tools).dump();
}

std::vector<TokenID> EngineChatContainer::prepare(const std::vector<ChatMessage>& messages,
                                                  const std::optional<std::vector<nlohmann::json>>& tools) {
  return model_->prepare(chatTurns(messages), toolsJSON(tools));
}

std::unique_ptr<ChatGeneration> EngineChatContainer::generate(const std::vector<TokenID>& prompt,
                                                              const GenerationParameters& parameters) {
  std::unique_ptr<TokenIterator> iterator = model_->makeIterator(prompt, engineSampling(parameters), parameters.maxTokens);
  return std::make_unique<EngineChatGeneration>(model_, std::move(iterator), static_cast<std::int64_t>(prompt.size()));
}

std::int64_t EngineChatContainer::tokenCount(const std::string& text) const {
  return static_cast<std::int64_t>(model_->encodeText(text).size());
}

}  // namespace tolvane::lm
