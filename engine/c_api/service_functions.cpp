#include "engine/c_api/c_call.h"
#include "engine/c_api/nerrin.h"
#include "engine/core/error.h"

// The request service is not part of this build yet: creation fails with a
// clear message, so no service handle can exist and the calls that take one
// fail on their argument check.
struct nerrin_service {};

namespace {
using nerrin::c_api::guarded;
using nerrin::c_api::invalid;
}  // namespace

extern "C" {

int nerrin_service_create(const char* config_json, size_t len, nerrin_service** out) {
  (void)len;
  return guarded([&] {
    if (config_json == nullptr || out == nullptr) invalid("null argument");
    nerrin::fail("nerrin: the request service is not available in this build");
  });
}

int nerrin_service_start(nerrin_service* s, const char* start_json, size_t len, nerrin_event_sink sink, void* ctx) {
  return nerrin_service_start_rgb(s, start_json, len, nullptr, 0, sink, ctx);
}

int nerrin_service_start_rgb(nerrin_service* s, const char* start_json, size_t len, const uint8_t* rgb,
                             size_t rgb_len, nerrin_event_sink sink, void* ctx) {
  (void)len;
  (void)ctx;
  return guarded([&] {
    if (s == nullptr || start_json == nullptr || sink == nullptr || (rgb == nullptr && rgb_len != 0)) {
      invalid("null argument");
    }
    nerrin::fail("nerrin: the request service is not available in this build");
  });
}

int nerrin_service_image_geometry(nerrin_service* s, const char* model_id, const char* revision,
                                  const char* artifact_digest, const char* adapter_id, int32_t width, int32_t height,
                                  int32_t* out_width, int32_t* out_height, int32_t* out_tokens) {
  (void)adapter_id;
  (void)width;
  (void)height;
  return guarded([&] {
    if (s == nullptr || model_id == nullptr || revision == nullptr || artifact_digest == nullptr ||
        out_width == nullptr || out_height == nullptr || out_tokens == nullptr) {
      invalid("null argument");
    }
    nerrin::fail("nerrin: the request service is not available in this build");
  });
}

int nerrin_service_control(nerrin_service* s, const char* control_json, size_t len) {
  (void)len;
  return guarded([&] {
    if (s == nullptr || control_json == nullptr) invalid("null argument");
    nerrin::fail("nerrin: the request service is not available in this build");
  });
}

void nerrin_service_free(nerrin_service* s) { delete s; }

}  // extern "C"
