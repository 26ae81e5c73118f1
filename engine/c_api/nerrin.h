/* The C boundary of libnerrin. Functions returning int report 0 on success
   and 1 on failure; the failure's text is then in nerrin_last_error() on the
   calling thread. */
#ifndef NERRIN_H
#define NERRIN_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define NERRIN_EXPORT __attribute__((visibility("default")))
#else
#define NERRIN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nerrin_model nerrin_model;
typedef struct nerrin_tokenizer nerrin_tokenizer;
typedef struct nerrin_service nerrin_service;

typedef struct nerrin_load_options {
  const char* backend; /* NULL keeps "auto" */
  int32_t max_context; /* each number replaces its default only when > 0 */
  int32_t prefill_chunk;
  int32_t threads;
} nerrin_load_options;

typedef struct nerrin_sampling {
  float temperature;
  float top_p;
  int32_t top_k;
  float min_p;
  uint64_t seed;
} nerrin_sampling;

typedef struct nerrin_timing {
  double first_token_seconds;
  double decode_seconds;
  int32_t generated_tokens;
} nerrin_timing;

/* One complete wire document per call; json is NUL-terminated, len excludes
   the NUL, and the pointer is valid only during the call. */
typedef void (*nerrin_event_sink)(void* ctx, const char* json, size_t len);

NERRIN_EXPORT int32_t nerrin_abi_version(void);
NERRIN_EXPORT const char* nerrin_last_error(void);

NERRIN_EXPORT int nerrin_model_load(const char* dir, const nerrin_load_options* opts, nerrin_model** out);
NERRIN_EXPORT void nerrin_model_free(nerrin_model* m);
NERRIN_EXPORT const char* nerrin_model_backend(const nerrin_model* m);
NERRIN_EXPORT int32_t nerrin_model_vocab_size(const nerrin_model* m);
NERRIN_EXPORT int32_t nerrin_model_position(const nerrin_model* m);
NERRIN_EXPORT void nerrin_model_reset(nerrin_model* m);
NERRIN_EXPORT int nerrin_prefill(nerrin_model* m, const int32_t* ids, int32_t n, float* logits);
NERRIN_EXPORT int nerrin_decode(nerrin_model* m, int32_t token, float* logits);
NERRIN_EXPORT int nerrin_generate(nerrin_model* m, const int32_t* prompt, int32_t n, int32_t max_new,
                                  const nerrin_sampling* s, int32_t stop_at_eos, int32_t* out_ids,
                                  int32_t* out_count, nerrin_timing* timing);
NERRIN_EXPORT int nerrin_generate_greedy(nerrin_model* m, const int32_t* prompt, int32_t n, int32_t max_new,
                                         int32_t stop_at_eos, int32_t* out_ids, int32_t* out_count,
                                         nerrin_timing* timing);
NERRIN_EXPORT int nerrin_sample(const float* logits, int32_t n, const nerrin_sampling* s, int32_t step,
                                int32_t* out_token);

NERRIN_EXPORT int nerrin_tokenizer_load(const char* dir, nerrin_tokenizer** out);
NERRIN_EXPORT void nerrin_tokenizer_free(nerrin_tokenizer* t);
NERRIN_EXPORT int nerrin_tokenize(nerrin_tokenizer* t, const char* text, size_t len, int32_t add_special,
                                  int32_t* out, int32_t capacity, int32_t* out_count);
NERRIN_EXPORT int nerrin_detokenize(nerrin_tokenizer* t, const int32_t* ids, int32_t n, int32_t skip_special,
                                    char* out, size_t capacity, size_t* out_len);

NERRIN_EXPORT int32_t nerrin_service_mlx_policy_version(void);
NERRIN_EXPORT int nerrin_service_create(const char* config_json, size_t len, nerrin_service** out);
NERRIN_EXPORT int nerrin_service_start(nerrin_service* s, const char* start_json, size_t len, nerrin_event_sink sink,
                                       void* ctx);
NERRIN_EXPORT int nerrin_service_start_rgb(nerrin_service* s, const char* start_json, size_t len, const uint8_t* rgb,
                                           size_t rgb_len, nerrin_event_sink sink, void* ctx);
NERRIN_EXPORT int nerrin_service_image_geometry(nerrin_service* s, const char* model_id, const char* revision,
                                                const char* artifact_digest, const char* adapter_id, int32_t width,
                                                int32_t height, int32_t* out_width, int32_t* out_height,
                                                int32_t* out_tokens);
NERRIN_EXPORT int nerrin_service_control(nerrin_service* s, const char* control_json, size_t len);
NERRIN_EXPORT void nerrin_service_free(nerrin_service* s);

#ifdef __cplusplus
}
#endif

#endif /* NERRIN_H */
