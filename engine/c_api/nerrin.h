/* The C boundary of libnerrin.

   Errors: every function returning int reports 0 on success and 1 on
   failure, and never lets an exception cross the boundary. After a failure
   nerrin_last_error() on the calling thread holds its text (a null or bad
   argument, a capacity too small, a model or document the engine refuses);
   output arguments not named as set on failure are then left untouched.

   Ownership: handles come from a *_load or *_create function and are released
   with the matching *_free function, which accepts NULL. Returned strings are
   owned by the library; the caller never frees them.

   Threading: a model or tokenizer handle is driven by one thread at a time;
   distinct handles may be used on distinct threads at once. A service handle
   may be called from any thread; it serialises its own state. */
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
  const char* backend; /* "auto", "cpu" or "metal" (the GPU, through Vulkan); NULL keeps "auto",
                          which takes the GPU only when the machine has one and the model runs there */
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

/* The version of this interface; it changes whenever a declaration here
   changes meaning. */
NERRIN_EXPORT int32_t nerrin_abi_version(void);
/* The calling thread's text of its last failed int-returning call, or "" when
   that call succeeded. Thread-local and owned by the library: the pointer is
   valid until the next int-returning call on the same thread. Never NULL. */
NERRIN_EXPORT const char* nerrin_last_error(void);

/* Loads the model in directory `dir` (NUL-terminated path). `opts` may be
   NULL for every default; `threads` above the usable CPU count is lowered to
   it. On success *out receives a handle for nerrin_model_free; on failure
   *out is untouched. Reads the directory during the call only. */
NERRIN_EXPORT int nerrin_model_load(const char* dir, const nerrin_load_options* opts, nerrin_model** out);
/* Releases a model and everything it returned. NULL is ignored. */
NERRIN_EXPORT void nerrin_model_free(nerrin_model* m);
/* The backend the model runs on ("cpu" or "metal"), owned by the model and valid until
   nerrin_model_free; "" for NULL. */
NERRIN_EXPORT const char* nerrin_model_backend(const nerrin_model* m);
/* The number of logits per token (the capacity of every `logits` buffer);
   0 for NULL. */
NERRIN_EXPORT int32_t nerrin_model_vocab_size(const nerrin_model* m);
/* How many tokens the model's sequence holds; 0 for NULL. */
NERRIN_EXPORT int32_t nerrin_model_position(const nerrin_model* m);
/* Empties the model's sequence so the next prefill starts at position 0.
   NULL is ignored. */
NERRIN_EXPORT void nerrin_model_reset(nerrin_model* m);
/* Appends the n >= 1 tokens `ids` to the sequence. When `logits` is not NULL
   it receives nerrin_model_vocab_size() floats: the logits after the last
   token. Fails past the model's context. */
NERRIN_EXPORT int nerrin_prefill(nerrin_model* m, const int32_t* ids, int32_t n, float* logits);
/* Appends one token and, when `logits` is not NULL, writes the next logits
   (nerrin_model_vocab_size() floats). */
NERRIN_EXPORT int nerrin_decode(nerrin_model* m, int32_t token, float* logits);
/* Prefills the n >= 1 prompt tokens after whatever the sequence already holds
   (call nerrin_model_reset first for a fresh one) and samples up to `max_new`
   tokens with `s` (NULL: greedy). `out_ids` must hold max(max_new, 0) tokens;
   *out_count receives how many were written. With max_new < 1 nothing is
   prefilled and *out_count is 0. With
   `stop_at_eos` non-zero generation stops after an end-of-sequence token,
   which is included. `timing` may be NULL. Sampling settings out of range
   fail before any token is produced. */
NERRIN_EXPORT int nerrin_generate(nerrin_model* m, const int32_t* prompt, int32_t n, int32_t max_new,
                                  const nerrin_sampling* s, int32_t stop_at_eos, int32_t* out_ids,
                                  int32_t* out_count, nerrin_timing* timing);
/* nerrin_generate with greedy sampling. */
NERRIN_EXPORT int nerrin_generate_greedy(nerrin_model* m, const int32_t* prompt, int32_t n, int32_t max_new,
                                         int32_t stop_at_eos, int32_t* out_ids, int32_t* out_count,
                                         nerrin_timing* timing);
/* Draws one token from n >= 1 `logits` with `s` (NULL: greedy) into
   *out_token. `step` >= 0 is the token's index in its generation: with the
   same seed and step the draw is the same. Touches no model; any thread. */
NERRIN_EXPORT int nerrin_sample(const float* logits, int32_t n, const nerrin_sampling* s, int32_t step,
                                int32_t* out_token);

/* Loads `dir`/tokenizer.json. On success *out receives a handle for
   nerrin_tokenizer_free; on failure *out is untouched. */
NERRIN_EXPORT int nerrin_tokenizer_load(const char* dir, nerrin_tokenizer** out);
/* Releases a tokenizer. NULL is ignored. */
NERRIN_EXPORT void nerrin_tokenizer_free(nerrin_tokenizer* t);
/* Encodes `len` bytes of UTF-8 `text` (NULL only with len 0), with the
   model's special tokens when `add_special` is non-zero. *out_count receives
   the number of ids even when the call fails because `capacity` (in ids) is
   smaller: call again with a larger `out`. `out` may be NULL with capacity
   0 to ask for the count (the call then fails unless there are no ids). */
NERRIN_EXPORT int nerrin_tokenize(nerrin_tokenizer* t, const char* text, size_t len, int32_t add_special,
                                  int32_t* out, int32_t capacity, int32_t* out_count);
/* Decodes n >= 0 ids into `out`, NUL-terminated; special tokens are left out
   when `skip_special` is non-zero. `capacity` is in bytes and must cover the
   text and its NUL. *out_len receives the text's length without the NUL even
   when the call fails for capacity, so `out` may be NULL to ask for it. */
NERRIN_EXPORT int nerrin_detokenize(nerrin_tokenizer* t, const int32_t* ids, int32_t n, int32_t skip_special,
                                    char* out, size_t capacity, size_t* out_len);

/* The version of the service's start-document policy the caller must speak. */
NERRIN_EXPORT int32_t nerrin_service_mlx_policy_version(void);
/* Creates the request service from `len` bytes of JSON configuration (need
   not be NUL-terminated) and loads every model it names; a failure leaves
   nothing behind. On success *out receives a handle for nerrin_service_free. */
NERRIN_EXPORT int nerrin_service_create(const char* config_json, size_t len, nerrin_service** out);
/* The caller's clock: Unix time in milliseconds. Called from any of the
   service's threads, never from inside a sink; it must not call the service. */
typedef int64_t (*nerrin_wall_clock)(void* ctx);
/* nerrin_service_create on the caller's clock instead of the machine's: every
   deadline of a start document is judged by it and every event and receipt
   dated with it, so a host that dates its documents by a clock of its own
   (a virtual one in its tests) and the service agree. `clock` must not be
   NULL; `clock_ctx` must stay valid until nerrin_service_free returns. */
NERRIN_EXPORT int nerrin_service_create_with_clock(const char* config_json, size_t len, nerrin_wall_clock clock,
                                                   void* clock_ctx, nerrin_service** out);
/* Submits one request: `len` bytes of a JSON start document. A malformed or
   duplicate document fails here and the sink is never called. Otherwise the
   sink receives the request's events, each one JSON document, and then
   exactly one receipt; a refusal (draining, overloaded) is such a receipt.
   The sink is called on the calling thread during this call, then on the
   service's worker thread, and for a request cancelled while queued on the
   thread calling nerrin_service_control or nerrin_service_free; it must not
   free the service. `ctx` must stay valid until the receipt has been
   delivered. */
NERRIN_EXPORT int nerrin_service_start(nerrin_service* s, const char* start_json, size_t len, nerrin_event_sink sink,
                                       void* ctx);
/* nerrin_service_start with an RGB attachment of `rgb_len` bytes, which must
   match the start document's image descriptor, or the sum of its "images"
   descriptors with the images back to back in their order (NULL only with
   rgb_len 0). The bytes are read during the call only. */
NERRIN_EXPORT int nerrin_service_start_rgb(nerrin_service* s, const char* start_json, size_t len, const uint8_t* rgb,
                                           size_t rgb_len, nerrin_event_sink sink, void* ctx);
/* The input size and token count the service's image model would use for a
   width x height image. `adapter_id` may be NULL for none; every out
   argument is written on success only. */
NERRIN_EXPORT int nerrin_service_image_geometry(nerrin_service* s, const char* model_id, const char* revision,
                                                const char* artifact_digest, const char* adapter_id, int32_t width,
                                                int32_t height, int32_t* out_width, int32_t* out_height,
                                                int32_t* out_tokens);
/* Applies `len` bytes of a JSON control document: cancel one request (its
   receipt still arrives through its sink) or drain the service (no new
   requests are admitted). An unknown request id is no failure. */
NERRIN_EXPORT int nerrin_service_control(nerrin_service* s, const char* control_json, size_t len);
/* Cancels queued and running requests, delivers their receipts through their
   sinks, joins the worker and releases the service. Blocks until done; never
   fails; NULL is ignored. */
NERRIN_EXPORT void nerrin_service_free(nerrin_service* s);

#ifdef __cplusplus
}
#endif

#endif /* NERRIN_H */
