#include "engine/model_api/model.h"

#include <string>

#include "engine/core/error.h"

namespace nerrin {

void Model::select_sequence(int index) {
  if (index != 0) fail(std::string("nerrin: ") + backend() + ": this backend holds one sequence");
}

std::vector<int> Model::decode_batch(const std::vector<BatchStep>&) {
  fail(std::string(backend()) + ": batched decoding is not supported on this backend");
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
