/*
 * Turns a prompt into sampled token ids: the prefill's logits give the first token, and each later
 * token is sampled from the logits of decoding the one before it.
 */
#include "engine/c_api/generate.h"

#include <algorithm>
#include <chrono>

namespace nerrin {

std::vector<int> generate(Model& model, const std::vector<int>& prompt, int max_new, const SamplingParams& params,
                          bool stop_at_eos, GenerationTiming* timing) {
  using Clock = std::chrono::steady_clock;
  std::vector<int> ids;
  // Cleared before the early return, so a reused timing object never keeps the token_times of an
  // earlier run.
  if (timing != nullptr) *timing = GenerationTiming{};
  if (max_new < 1) return ids;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const auto& eos = model.eos_token_ids();
  const Clock::time_point start = Clock::now();
  Clock::time_point first;
  const float* logits = model.prefill(prompt.data(), static_cast<int>(prompt.size()));
  for (int step = 0; step < max_new; ++step) {
    int token = sample_token(logits, model.vocab_size(), params, step);
    Clock::time_point now = Clock::now();
    if (step == 0) first = now;
    ids.push_back(token);
    if (timing != nullptr) {
      timing->first_token_seconds = seconds(first - start);
      timing->decode_seconds = seconds(now - first);
      timing->token_times.push_back(seconds(now - start));
    }
    if (stop_at_eos && std::find(eos.begin(), eos.end(), token) != eos.end()) break;
    // The last token is not decoded, as nobody would read its logits: max_new 4 costs one prefill
    // and at most three decodes.
    if (step + 1 < max_new) logits = model.decode(token);
  }
  return ids;
}

}  // namespace nerrin
