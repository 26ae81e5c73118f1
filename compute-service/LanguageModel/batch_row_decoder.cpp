/*
 * Decodes one row of a batch from its first token to a finished outcome. Each turn of the loop
 * takes one token under the shared step lock, then passes its text, outside the lock, through the
 * detokenizer, the model stop-string filter, the tool-call processor and the request's stop
 * sequences. These stages may hold text back, so an ending without a stop-sequence cut drains them
 * in the same order before the stream gate sends its remainder. Cancellation and an iterator that
 * ends early leave by exception, without an outcome.
 */
#include "compute-service/LanguageModel/batch_row_decoder.h"

#include <algorithm>

#include "app/Execution/streamed_text_gate.h"
#include "compute-service/LanguageModel/model_stop_string_filter.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"

namespace tolvane::lm {
namespace {

// An empty token means the iterator has ended or is absent; maximumReached is consulted only then.
struct Step {
  std::optional<TokenID> token;
  bool maximumReached = false;
  std::int64_t rows = 0;
};

// Earliest start of any request stop sequence in `text`.
std::size_t earliestStop(const std::string& text, const std::vector<std::string>& stopSequences) {
  // npos is the largest size_t, so a sequence that is not found never wins the minimum, and no
  // match at all returns npos.
  std::size_t best = std::string::npos;
  for (const std::string& s : stopSequences)
    if (!s.empty()) best = std::min(best, text.find(s));
  return best;
}

class RowDecoder {
 public:
  explicit RowDecoder(RowDecodeRequest& r)
      : r_(r),
        detokenizer_(r.tokenizer.makeDetokenizer()),
        filter_(r.configuration.stopStrings.value_or(r.configuration.extraEOSTokens)),
        gate_(r.stopSequences) {}

  RowOutcome run() {
    for (;;) {
      if (r_.cancel.stop_requested()) throw exec::CancellationError();
      const Step step = takeStep();
      out_.rowsMax = std::max(out_.rowsMax, step.rows);
      // The counter can read 0 for a row decoding alone, which still counts as one row.
      out_.rowsSum += std::max<std::int64_t>(step.rows, 1);
      out_.rowsSamples += 1;
      if (!step.token) {
        out_.stopReason = step.maximumReached ? StopReason::length : StopReason::stop;
        if (!step.maximumReached) throw ProducerCancelled();
        break;
      }
      // Stamped before the stop test, so a generation whose first token is a stop token still has
      // a first-token time.
      if (!out_.firstTokenAt) out_.firstTokenAt = r_.clock.wallNow();
      const TokenID token = *step.token;
      if (token == r_.tokenizer.unknownTokenID() || r_.stopTokenIDs.count(token) != 0) {
        out_.stopReason = StopReason::stop;
        break;
      }
      // Set only past the stop test, so neither a stop token nor a last empty step is counted:
      // three text tokens and then an end token give 4 samples but 3 completion tokens.
      out_.completionTokens = out_.rowsSamples;
      detokenizer_->append(token);
      const std::optional<std::string> text = detokenizer_->next();
      if (!text) continue;
      const ModelStopStringFilter::Result filtered = filter_.process(*text);
      if (filtered.text && !filtered.text->empty()) {
        if (showVisible(*filtered.text, /*stream=*/true)) return finishAfterCut();
        takeOverToolCalls();
      }
      if (filtered.stopped) {
        out_.stopReason = StopReason::stop;
        break;
      }
    }
    return finish();
  }

 private:
  Step takeStep() {
    if (r_.row.iterator) r_.row.iterator->backForStep();
    // The hold lasts until this function returns, so the token, the maximum and the row count are
    // all read within the same step.
    StepHold hold(r_.stepLock, r_.cancel, stepState_);
    Step step;
    if (!r_.row.iterator) return step;
    step.token = r_.row.iterator->next();
    const std::optional<std::int64_t> max = r_.row.iterator->maxTokens();
    step.maximumReached = max && r_.row.iterator->generatedCount() >= *max;
    step.rows = r_.rows.count();
    return step;
  }

  // Passes filtered text through the tool-call processor; true when a request
  // stop sequence cut the text.
  bool showVisible(const std::string& piece, bool stream) {
    const std::optional<std::string> visible = r_.toolCalls->processChunk(piece);
    if (!visible || visible->empty()) return false;
    return appendVisible(*visible, stream);
  }

  bool appendVisible(const std::string& visible, bool stream) {
    out_.text += visible;
    // Searches the whole text, not just the new piece, because a sequence may span two: "Hi\n"
    // followed by "\nBye" matches "\n\n" at 2 and leaves "Hi".
    const std::size_t cut = earliestStop(out_.text, r_.stopSequences);
    if (cut != std::string::npos) {
      out_.text.resize(cut);
      out_.matchedStopSequence = true;
      return true;
    }
    if (stream && r_.onText)
      if (const std::optional<std::string> released = gate_.release(out_.text)) r_.onText(*released);
    return false;
  }

  void takeOverToolCalls() {
    const std::vector<ToolCall>& calls = r_.toolCalls->toolCalls();
    // The processor's list is cumulative; starting at the number already copied keeps a call from
    // being added twice.
    for (std::size_t i = out_.toolCalls.size(); i < calls.size(); ++i) out_.toolCalls.push_back(calls[i]);
  }

  // Drains the stages in pipeline order, so held text is appended where it belongs. A stop
  // sequence found in one stage skips the text still held by the later ones.
  RowOutcome finish() {
    // The detokenizer's held-back tail (an unfinished character) is text the
    // model produced: it goes the way of every other piece.
    if (const std::string tail = detokenizer_->finish(); !tail.empty() && !filter_.stopped()) {
      const ModelStopStringFilter::Result filtered = filter_.process(tail);
      if (filtered.text && !filtered.text->empty() && showVisible(*filtered.text, /*stream=*/true))
        return finishAfterCut();
      // A token-limit ending becomes an ordinary stop when the tail completes a model stop string.
      if (filtered.stopped) out_.stopReason = StopReason::stop;
    }
    bool cut = false;
    if (filter_.hasStopStrings() && !filter_.stopped()) {
      const std::string pending = filter_.takePending();
      if (!pending.empty()) cut = showVisible(pending, /*stream=*/true);
    }
    if (!cut) {
      const std::string buffered = r_.toolCalls->endOfStream();
      // Not streamed here: finishAfterCut sends whatever the gate has not released.
      if (!buffered.empty()) appendVisible(buffered, /*stream=*/false);
    }
    takeOverToolCalls();
    return finishAfterCut();
  }

  RowOutcome finishAfterCut() {
    if (r_.cancel.stop_requested()) throw exec::CancellationError();
    if (r_.onText) {
      const std::string rest = gate_.remainder(out_.text);
      if (!rest.empty()) r_.onText(rest);
    }
    return std::move(out_);
  }

  RowDecodeRequest& r_;
  // Captures this and reads the iterator afresh at each call, so the decoder must stay in place
  // while a StepHold can use it.
  const FairStepLock::StepCheck stepState_{[this] {
    using State = FairStepLock::StepState;
    const TokenIterator* it = r_.row.iterator.get();
    if (it == nullptr) return State::ahead;  // no step left: the row is ending
    if (!it->stepReady()) return State::due;
    return it->nextStepQueued() ? State::ahead : State::ready;
  }};
  std::unique_ptr<StreamingDetokenizer> detokenizer_;
  ModelStopStringFilter filter_;
  StreamedTextGate gate_;
  RowOutcome out_;
};

}  // namespace

RowOutcome decodeBatchRow(RowDecodeRequest request) { return RowDecoder(request).run(); }

std::set<TokenID> rowStopTokenIDs(const Tokenizer& tokenizer, const ModelConfiguration& configuration) {
  std::set<TokenID> ids = configuration.eosTokenIDs;
  if (const std::optional<TokenID> eos = tokenizer.eosTokenID()) ids.insert(*eos);
  for (const std::string& text : configuration.extraEOSTokens)
    if (const std::optional<TokenID> id = tokenizer.tokenID(text)) ids.insert(*id);
  return ids;
}

}  // namespace tolvane::lm
