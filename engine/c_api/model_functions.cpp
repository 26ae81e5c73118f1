/*
 * Puts nerrin::Model behind an opaque C handle. Calls that report a status run their body inside
 * guarded, refuse bad arguments through invalid before they touch the model, and write the
 * caller's buffers only once the engine's work has succeeded. Prefill, decode and generate all
 * advance the one sequence held by the model, so their order matters until nerrin_model_reset
 * empties it.
 */
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/c_api/c_call.h"
#include "engine/c_api/nerrin.h"
#include "engine/core/cpu_count.h"
#include "engine/loading/load_model.h"

// C callers see only the forward declaration. Deleting the handle destroys the model through the
// unique_ptr.
struct nerrin_model {
  std::unique_ptr<nerrin::Model> model;
};

namespace {

using nerrin::c_api::guarded;
using nerrin::c_api::invalid;

// Null settings keep the SamplingParams defaults, and these are validated too. The braces fill the
// fields by position, so their order must follow that of SamplingParams.
nerrin::SamplingParams sampling_of(const nerrin_sampling* s) {
  nerrin::SamplingParams params;
  if (s != nullptr) params = {s->temperature, s->top_p, s->top_k, s->min_p, s->seed};
  nerrin::validate_sampling(params);
  return params;
}

// A null out means the caller does not want the logits; the model has advanced all the same.
// Otherwise out must hold vocab_size floats.
void copy_logits(const nerrin_model* m, const float* row, float* out) {
  if (out != nullptr && row != nullptr) std::copy_n(row, m->model->vocab_size(), out);
}

}  // namespace

extern "C" {

int nerrin_model_load(const char* dir, const nerrin_load_options* opts, nerrin_model** out) {
  return guarded([&] {
    if (dir == nullptr || out == nullptr) invalid("null argument");
    nerrin::LoadOptions options;
    // Fields are taken over one by one, so a zero or negative number, or a null backend, leaves
    // that default alone. A request for 64 threads on a machine with 8 usable CPUs becomes 8.
    if (opts != nullptr) {
      if (opts->backend != nullptr) options.backend = opts->backend;
      if (opts->max_context > 0) options.max_context = opts->max_context;
      if (opts->prefill_chunk > 0) options.prefill_chunk = opts->prefill_chunk;
      // More workers than usable CPUs only adds contention.
      if (opts->threads > 0) options.threads = static_cast<int32_t>(std::min<unsigned>(
                                 static_cast<unsigned>(opts->threads), nerrin::available_cpu_count()));
    }
    // The unique_ptr owns the handle until release, so if load_model throws, the handle is freed
    // and *out is not written.
    auto handle = std::make_unique<nerrin_model>();
    handle->model = nerrin::load_model(dir, options);
    *out = handle.release();
  });
}

void nerrin_model_free(nerrin_model* m) { delete m; }

const char* nerrin_model_backend(const nerrin_model* m) { return m == nullptr ? "" : m->model->backend(); }

int32_t nerrin_model_vocab_size(const nerrin_model* m) { return m == nullptr ? 0 : m->model->vocab_size(); }

int32_t nerrin_model_position(const nerrin_model* m) { return m == nullptr ? 0 : m->model->position(); }

void nerrin_model_reset(nerrin_model* m) {
  if (m != nullptr) m->model->reset();
}

int nerrin_prefill(nerrin_model* m, const int32_t* ids, int32_t n, float* logits) {
  return guarded([&] {
    if (m == nullptr || ids == nullptr || n < 1) invalid("bad arguments");
    copy_logits(m, m->model->prefill(ids, n), logits);
  });
}

int nerrin_decode(nerrin_model* m, int32_t token, float* logits) {
  return guarded([&] {
    if (m == nullptr) invalid("null model");
    copy_logits(m, m->model->decode(token), logits);
  });
}

int nerrin_generate(nerrin_model* m, const int32_t* prompt, int32_t n, int32_t max_new, const nerrin_sampling* s,
                    int32_t stop_at_eos, int32_t* out_ids, int32_t* out_count, nerrin_timing* timing) {
  return guarded([&] {
    if (m == nullptr || prompt == nullptr || out_ids == nullptr || out_count == nullptr || n < 1) {
      invalid("bad arguments");
    }
    // Settings are checked before generation starts, so a bad value fails with the model's
    // sequence unchanged.
    nerrin::SamplingParams params = sampling_of(s);
    std::vector<int> ids(prompt, prompt + n);
    nerrin::GenerationTiming measured;
    std::vector<int> generated = m->model->generate(ids, max_new, params, stop_at_eos != 0, &measured, {});
    // Nothing reaches out_ids until the whole run has returned; an exception halfway leaves all
    // the outputs as they were. The buffer's size is not passed in, so the caller must have sized
    // it from max_new.
    std::copy(generated.begin(), generated.end(), out_ids);
    *out_count = static_cast<int32_t>(generated.size());
    if (timing != nullptr) {
      timing->first_token_seconds = measured.first_token_seconds;
      timing->decode_seconds = measured.decode_seconds;
      timing->generated_tokens = static_cast<int32_t>(generated.size());
    }
  });
}

int nerrin_generate_greedy(nerrin_model* m, const int32_t* prompt, int32_t n, int32_t max_new, int32_t stop_at_eos,
                           int32_t* out_ids, int32_t* out_count, nerrin_timing* timing) {
  // The null sampling argument is what makes this greedy: sampling_of then returns the defaults.
  return nerrin_generate(m, prompt, n, max_new, nullptr, stop_at_eos, out_ids, out_count, timing);
}

int nerrin_sample(const float* logits, int32_t n, const nerrin_sampling* s, int32_t step, int32_t* out_token) {
  return guarded([&] {
    // No model is involved, so n stands in for the vocabulary size and must match the length of
    // logits.
    if (logits == nullptr || out_token == nullptr || n < 1 || step < 0) invalid("bad arguments");
    nerrin::SamplingParams params = sampling_of(s);
    *out_token = nerrin::sample_token(logits, n, params, step);
  });
}

}  // extern "C"
