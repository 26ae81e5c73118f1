#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/model_api/prompt_injection.h"
#include "engine/model_api/sampling.h"

namespace nerrin {

class Profiler;

enum class Drafter : int { lookup = 0, mtp = 1, both = 2 };
enum class DraftPolicy : int { fixed = 0, adaptive = 1 };

// One sequence's step in a batched decode.
struct BatchStep {
  int sequence = 0;
  int token = 0;
  SamplingParams sampling;
  int step = 0;
};

// One sequence's prompt in a batched prefill.
struct BatchPrompt {
  int sequence = 0;
  std::vector<int> tokens;
};

// Filled by the generation loop when the caller asks for it.
struct GenerationTiming {
  double first_token_seconds = 0;
  double decode_seconds = 0;
  std::vector<double> token_times;
};

// The decoder behind every backend: holds the state of its token sequences
// and turns tokens into logits. Driven by one thread at a time. Logits
// pointers stay valid until the next operation on the model.
class Model {
 public:
  Profiler* profiler = nullptr;
  int draft_tokens = 0;
  std::vector<int> draft_reference;
  Drafter drafter_kind = Drafter::lookup;
  DraftPolicy draft_policy = DraftPolicy::fixed;
  int verify_passes = 0;
  int drafted_tokens = 0;
  int accepted_tokens = 0;

  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  virtual ~Model() = default;

  virtual const char* backend() const = 0;
  virtual const char* architecture() const = 0;
  virtual int vocab_size() const = 0;
  virtual int max_context() const = 0;
  virtual int position() const = 0;
  virtual std::int64_t weight_bytes() const = 0;
  virtual const char* kv_cache() const { return "f32"; }
  virtual std::string device() const { return "cpu"; }
  virtual const std::vector<std::int32_t>& eos_token_ids() const = 0;
  virtual void reset() = 0;
  virtual int max_sequences() const { return 1; }
  virtual void select_sequence(int index);
  virtual int sequence() const { return 0; }
  virtual std::vector<int> decode_batch(const std::vector<BatchStep>& steps);
  virtual const float* batch_logits() const { return nullptr; }
  // Idle worker threads block now instead of spinning for the next step: for
  // a caller whose next step waits on other threads that need these CPUs
  // first (the rows of a batch, each taking its token on its own thread).
  virtual void park_workers() {}
  // The CPUs none of the workers keeps (empty when they are not pinned):
  // where threads that feed the model and take its results are best kept.
  virtual std::vector<int> caller_cpus() const { return {}; }
  virtual const float* prefill(const int* tokens, int count) = 0;
  // Prefills each prompt on its own sequence, after what that sequence
  // holds; the result holds, row i, the logits after prompts[i]'s last token.
  // A backend that can takes every prompt in one pass, reading the weights
  // once for all of them; this one takes them in turn. Refused before any
  // sequence moves where a prompt names a sequence out of range or twice, is
  // empty, holds a token out of range or would overrun the context. The
  // selected sequence is selected again afterwards.
  virtual const float* prefill_batch(const std::vector<BatchPrompt>& prompts);
  virtual const float* decode(int token) = 0;
  virtual bool can_verify() const { return false; }
  virtual const float* verify(const int* tokens, int count);
  virtual void accept(int count);
  virtual double verify_token_cost() const { return 0.25; }
  virtual bool has_mtp() const { return false; }
  virtual void follow_mtp(bool on);
  virtual std::vector<int> mtp_draft(int token, int count, std::vector<float>* logits);
  virtual bool accepts_injection() const { return false; }

  // Prefills the prompt and samples up to max_new tokens (the prompt is not
  // part of the result). Greedy sampling with draft_tokens >= 1 on a model
  // that can verify goes through generate_speculative. on_token may be empty;
  // returning false stops after that token.
  virtual std::vector<int> generate(const std::vector<int>& prompt, int max_new, const SamplingParams& params,
                                    bool stop_at_eos, GenerationTiming* timing,
                                    const std::function<bool(int)>& on_token);
  // Drafts tokens by prompt lookup and/or the prediction head, checks them
  // with one verify pass and keeps the agreeing prefix. Same result as
  // generate for greedy sampling.
  std::vector<int> generate_speculative(const std::vector<int>& prompt, int max_new, const SamplingParams& params,
                                        bool stop_at_eos, GenerationTiming* timing,
                                        const std::function<bool(int)>& on_token);

  // Stores image-feature rows for the next prefill.
  void inject(PromptInjection injection);

 protected:
  // Refuses a batch naming a sequence out of range or twice, a token out of
  // range, a full sequence or bad sampling, before any sequence moves, so a
  // refused batch changes nothing. position_of(s) is sequence s's position.
  void check_batch(const std::vector<BatchStep>& steps, int max_context,
                   const std::function<int(int)>& position_of) const;
  // Steps each sequence in turn with decode, each row's logits into logits;
  // the selected sequence is selected again afterwards.
  std::vector<int> decode_in_turn(const std::vector<BatchStep>& steps, std::vector<float>& logits);
  // A batch's sequence out of range, or named twice (`seen` marks each).
  void check_sequence(int sequence, std::vector<bool>& seen) const;
  // prefill_batch's refusals; position_of(s) is sequence s's position.
  void check_prompts(const std::vector<BatchPrompt>& prompts, int max_context,
                     const std::function<int(int)>& position_of) const;

  std::vector<float> prompt_logits_;  // prefill_batch's rows

  PromptInjection pending_injection_;
};

}  // namespace nerrin
