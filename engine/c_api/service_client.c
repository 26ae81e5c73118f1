/* A C11 host of libnerrin: opens the library at run time, creates a service
   over the model directory given as argv[2], runs one request to its receipt,
   cancels a second one, and frees the service. Exit status 0 on success. */
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "engine/c_api/nerrin.h"

/* The counters are atomic because collect runs on the main thread and on the service's worker. The
   text in last is plain memory, guarded only by the order of writes in collect. */
typedef struct {
  atomic_int events;
  atomic_int receipts;
  char last[4096];
} received;

/* The sink for both requests; ctx tells them apart. The strstr search relies on json being
   NUL-terminated, as the sink contract promises. */
static void collect(void* ctx, const char* json, size_t len) {
  received* got = (received*)ctx;
  if (strstr(json, "\"message_type\":\"receipt\"") != NULL) {
    /* The text is stored before the counter goes up, so a thread that sees receipts at 1 also sees
       a complete last. Longer receipts are cut to 4095 characters plus the NUL. */
    snprintf(got->last, sizeof got->last, "%.*s", (int)len, json);
    atomic_fetch_add(&got->receipts, 1);
  } else {
    atomic_fetch_add(&got->events, 1);
  }
}

/* BIND(nerrin_service_free) declares nerrin_service_free_ with type nerrin_service_free_fn. The
   cast hides any mismatch, so the typedefs below must be kept in step with nerrin.h by hand. */
#define BIND(name) name##_fn name##_ = (name##_fn)dlsym(lib, #name)
typedef int (*nerrin_service_create_fn)(const char*, size_t, nerrin_service**);
typedef int (*nerrin_service_start_fn)(nerrin_service*, const char*, size_t, nerrin_event_sink, void*);
typedef int (*nerrin_service_control_fn)(nerrin_service*, const char*, size_t);
typedef void (*nerrin_service_free_fn)(nerrin_service*);
typedef const char* (*nerrin_last_error_fn)(void);

/* The model id, revision and digest written here repeat those in main's config. The deadline lies
   1000 ms after the creation stamp. */
static void start_text(char* out, size_t size, const char* id, int max_tokens, const char* hex40, const char* hex64) {
  snprintf(out, size,
           "{\"schema_version\":1,\"message_type\":\"start\",\"request_id\":\"%s\",\"task_id\":\"t\","
           "\"operation\":\"llm.generate\",\"runtime_revision\":\"%s\",\"created_at_unix_ms\":4102444799000,"
           "\"deadline_unix_ms\":4102444800000,\"model\":{\"id\":\"tiny\",\"revision\":\"%s\","
           "\"artifact_digest\":\"sha256:%s\",\"adapter_id\":\"base\",\"quantization\":\"bf16\"},"
           "\"messages\":[{\"role\":\"user\",\"content\":\"Hello\"}],"
           "\"sampling\":{\"temperature\":0.0,\"top_p\":1.0,\"seed\":7,\"stop\":[]},"
           "\"objective\":{\"workload_class\":\"interactive\",\"context_tokens\":256,\"max_output_tokens\":%d,"
           "\"batch_size\":1},\"memory\":{\"max_runtime_memory_bytes\":268435456,\"ssd_offload\":\"disabled\"},"
           "\"deployment_mode\":\"supported\"}",
           id, hex64, hex40, hex64, max_tokens);
}

int main(int argc, char** argv) {
  /* Each failing step has its own exit status, from 2 to 10, so the status alone tells where the
     run stopped. */
  if (argc != 3) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return 3;
  BIND(nerrin_service_create);
  BIND(nerrin_service_start);
  BIND(nerrin_service_control);
  BIND(nerrin_service_free);
  BIND(nerrin_last_error);
  char hex40[41], hex64[65];
  /* memset writes no terminator, so the arrays have one extra byte for the NUL that %s needs. */
  memset(hex40, '0', 40);
  hex40[40] = 0;
  memset(hex64, 'f', 64);
  hex64[64] = 0;
  char config[4096];
  snprintf(config, sizeof config,
           "{\"backend\":\"cpu\",\"max_context\":256,\"models\":[{\"id\":\"tiny\",\"revision\":\"%s\","
           "\"artifact_digest\":\"sha256:%s\",\"directory\":\"%s\"}]}",
           hex40, hex64, argv[2]);
  nerrin_service* service = NULL;
  if (nerrin_service_create_(config, strlen(config), &service) != 0) {
    fprintf(stderr, "create: %s\n", nerrin_last_error_());
    return 4;
  }
  /* Static storage starts the counters at zero and keeps both contexts valid for as long as the
     worker may call the sink. */
  static received first, second;
  char text[4096];
  start_text(text, sizeof text, "a", 4, hex40, hex64);
  if (nerrin_service_start_(service, text, strlen(text), collect, &first) != 0) return 5;
  /* Long enough that the cancel below nearly always finds it queued or running;
     a worker that finishes it first still owes exactly one receipt. */
  start_text(text, sizeof text, "b", 200, hex40, hex64);
  if (nerrin_service_start_(service, text, strlen(text), collect, &second) != 0) return 6;
  const char* cancel =
      "{\"schema_version\":1,\"message_type\":\"control\",\"control_id\":\"c\",\"action\":\"cancel\","
      "\"target_request_id\":\"b\",\"issued_at_unix_ms\":0}";
  if (nerrin_service_control_(service, cancel, strlen(cancel)) != 0) return 7;
  /* The worker delivers the first receipt; wait for it before freeing. */
  const struct timespec pause = {0, 10000000};
  /* Polls every 10 ms for at most 6000 rounds, about a minute. Freeing at once could cancel the
     first request before it had finished. */
  for (int i = 0; i < 6000 && atomic_load(&first.receipts) == 0; ++i) nanosleep(&pause, NULL);
  nerrin_service_free_(service);
  /* The free has joined the worker, so no sink call can still be running and the fields can be
     read directly. Testing for exactly 1 catches a doubled receipt as well as a lost one. */
  if (first.receipts != 1 || first.events < 1) return 8;
  if (second.receipts != 1) return 9;
  if (strstr(second.last, "\"status\":\"cancelled\"") == NULL && strstr(second.last, "\"status\":\"completed\"") == NULL)
    return 10;
  puts(first.last);
  return 0;
}
