/*
 * Gives backends the base behaviour of Model: optional features are refused with an error naming
 * the backend, batches are validated, and batched work can run one sequence at a time through
 * select_sequence and then prefill or decode. The in-turn paths share the model's single
 * selection, so they move it and put it back when they leave. Injected image rows are only stored
 * here, in pending_injection_.
 */
#include "engine/model_api/model.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/model_api/sampling.h"

namespace nerrin {

void Model::select_sequence(int index) {
  if (index != 0) fail(std::string("nerrin: ") + backend() + ": this backend holds one sequence");
}

std::vector<int> Model::decode_batch(const std::vector<BatchStep>&) {
  fail(std::string(backend()) + ": batched decoding is not supported on this backend");
}

// The range check must come first because it guards the index into `seen`, which callers size to
// max_sequences().
void Model::check_sequence(int sequence, std::vector<bool>& seen) const {
  const std::string prefix = std::string("nerrin: ") + backend() + ": ";
  if (sequence < 0 || sequence >= max_sequences())
    fail(prefix + "sequence " + std::to_string(sequence) + " is out of range");
  if (seen[static_cast<std::size_t>(sequence)]) fail(prefix + "a batch names a sequence twice");
  seen[static_cast<std::size_t>(sequence)] = true;
}

void Model::check_batch(const std::vector<BatchStep>& steps, int max_context,
                        const std::function<int(int)>& position_of) const {
  std::vector<bool> seen(static_cast<std::size_t>(max_sequences()), false);
  for (const BatchStep& s : steps) {
    check_sequence(s.sequence, seen);
    if (s.token < 0 || s.token >= vocab_size()) fail("nerrin: token id out of range");
    // A step needs one free place: with a context of 8, position 7 passes and position 8 is
    // refused.
    if (position_of(s.sequence) + 1 > max_context) fail("nerrin: context length exceeded");
    validate_sampling(s.sampling);
  }
}

void Model::check_prompts(const std::vector<BatchPrompt>& prompts, int max_context,
                          const std::function<int(int)>& position_of) const {
  std::vector<bool> seen(static_cast<std::size_t>(max_sequences()), false);
  for (const BatchPrompt& p : prompts) {
    check_sequence(p.sequence, seen);
    if (p.tokens.empty()) fail("nerrin: prefill requires at least one token");
    for (const int t : p.tokens)
      if (t < 0 || t >= vocab_size()) fail("nerrin: token id out of range");
    // The sum is taken in 64 bits so a huge prompt cannot overflow int. Filling the context
    // exactly is allowed: position 5 plus 3 tokens fits 8.
    if (static_cast<std::int64_t>(position_of(p.sequence)) + static_cast<std::int64_t>(p.tokens.size()) > max_context)
      fail("nerrin: context length exceeded");
  }
}

const float* Model::prefill_batch(const std::vector<BatchPrompt>& prompts) {
  // Restores the selection on every exit, including a throw from a check or a prefill. It is built
  // before check_prompts because reading positions already moves the selection. Reselecting must
  // not throw, as destructors are noexcept by default.
  struct Reselect {
    Model& m;
    int before;
    ~Reselect() { m.select_sequence(before); }
  } reselect{*this, sequence()};
  // Positions are read by selecting each sequence: this base knows no other way.
  check_prompts(prompts, max_context(), [&](int s) {
    select_sequence(s);
    return position();
  });
  const auto vocab = static_cast<std::size_t>(vocab_size());
  prompt_logits_.resize(prompts.size() * vocab);
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    select_sequence(prompts[i].sequence);
    const float* row = prefill(prompts[i].tokens.data(), static_cast<int>(prompts[i].tokens.size()));
    // Copied before the next prefill, which ends the validity of the row pointer.
    std::copy_n(row, vocab, prompt_logits_.data() + i * vocab);
  }
  return prompt_logits_.data();
}

// Validates nothing about the batch up front, so a caller must run check_batch first; otherwise a
// bad step could surface after earlier sequences have advanced.
std::vector<int> Model::decode_in_turn(const std::vector<BatchStep>& steps, std::vector<float>& logits) {
  const int vocab = vocab_size();
  logits.resize(steps.size() * static_cast<std::size_t>(vocab));
  struct Reselect {
    Model& m;
    int before;
    ~Reselect() { m.select_sequence(before); }
  } reselect{*this, sequence()};
  std::vector<int> next;
  next.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    select_sequence(steps[i].sequence);
    const float* row = decode(steps[i].token);
    std::copy_n(row, vocab, logits.data() + i * vocab);
    // Sampling uses the step's own number and seed, so a row's token does not depend on its place
    // in the batch.
    next.push_back(sample_token(row, vocab, steps[i].sampling, steps[i].step));
  }
  return next;
}

const float* Model::verify(const int*, int) {
  fail(std::string(backend()) + ": speculative decoding is not supported on this backend");
}

void Model::accept(int) { fail(std::string(backend()) + ": speculative decoding is not supported on this backend"); }

void Model::follow_mtp(bool on) {
  // Turning it off is accepted, so callers may do that without asking has_mtp() first.
  if (on) fail(std::string("nerrin: ") + backend() + ": multi-token prediction is not supported on this backend");
}

std::vector<int> Model::mtp_draft(int, int, std::vector<float>*) {
  fail(std::string(backend()) + ": multi-token prediction is not supported on this backend");
}

void Model::inject(PromptInjection injection) {
  if (!accepts_injection())
    fail(std::string("nerrin: the ") + backend() + " backend does not take image features yet");
  // Reached only after the support check, so a refusal leaves the stored injection as it was. A
  // second call replaces the first rather than adding to it.
  pending_injection_ = std::move(injection);
}

}  // namespace nerrin
