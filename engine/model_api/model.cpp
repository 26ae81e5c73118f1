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

void Model::check_batch(const std::vector<BatchStep>& steps, int max_context,
                        const std::function<int(int)>& position_of) const {
  const std::string prefix = std::string("nerrin: ") + backend() + ": ";
  std::vector<bool> seen(static_cast<std::size_t>(max_sequences()), false);
  for (const BatchStep& s : steps) {
    if (s.sequence < 0 || s.sequence >= max_sequences())
      fail(prefix + "sequence " + std::to_string(s.sequence) + " is out of range");
    if (seen[static_cast<std::size_t>(s.sequence)]) fail(prefix + "a batch names a sequence twice");
    seen[static_cast<std::size_t>(s.sequence)] = true;
    if (s.token < 0 || s.token >= vocab_size()) fail("nerrin: token id out of range");
    if (position_of(s.sequence) + 1 > max_context) fail("nerrin: context length exceeded");
    validate_sampling(s.sampling);
  }
}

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
    next.push_back(sample_token(row, vocab, steps[i].sampling, steps[i].step));
  }
  return next;
}

const float* Model::verify(const int*, int) {
  fail(std::string(backend()) + ": speculative decoding is not supported on this backend");
}

void Model::accept(int) { fail(std::string(backend()) + ": speculative decoding is not supported on this backend"); }

void Model::follow_mtp(bool on) {
  if (on) fail(std::string("nerrin: ") + backend() + ": multi-token prediction is not supported on this backend");
}

std::vector<int> Model::mtp_draft(int, int, std::vector<float>*) {
  fail(std::string(backend()) + ": multi-token prediction is not supported on this backend");
}

void Model::inject(PromptInjection injection) {
  if (!accepts_injection())
    fail(std::string("nerrin: the ") + backend() + " backend does not take image features yet");
  pending_injection_ = std::move(injection);
}

}  // namespace nerrin
