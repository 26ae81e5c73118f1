/*
 * Gives nerrin::Service a C surface: JSON and image bytes come in as pointer and length, and
 * events go out through a C callback. Both create functions meet in create_service and both start
 * functions in nerrin_service_start_rgb, so each set of checks exists once. Failures become the
 * int result through guarded, except in the free function, which returns nothing and catches for
 * itself.
 */
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/c_api/c_call.h"
#include "engine/c_api/nerrin.h"
#include "engine/core/json.h"
#include "engine/service/service.h"

struct nerrin_service {
  std::unique_ptr<nerrin::Service> service;
};

namespace {
using nerrin::c_api::guarded;
using nerrin::c_api::invalid;

// `clock` null: the machine's.
int create_service(const char* config_json, size_t len, nerrin_service** out, const nerrin::Service::WallClock* clock) {
  return guarded([&] {
    if (config_json == nullptr || out == nullptr) invalid("null argument");
    nerrin::Json config = nerrin::Json::parse(std::string_view(config_json, len));
    nerrin::ServiceOptions options = nerrin::ServiceOptions::from_json(config);
    // If the Service constructor throws, the unique_ptr frees the half-built handle and *out keeps
    // its old value.
    auto handle = std::make_unique<nerrin_service>();
    handle->service = clock == nullptr ? std::make_unique<nerrin::Service>(std::move(options))
                                       : std::make_unique<nerrin::Service>(std::move(options), *clock);
    *out = handle.release();
  });
}
}  // namespace

extern "C" {

int nerrin_service_create(const char* config_json, size_t len, nerrin_service** out) {
  return create_service(config_json, len, out, nullptr);
}

int nerrin_service_create_with_clock(const char* config_json, size_t len, nerrin_wall_clock clock, void* clock_ctx,
                                     nerrin_service** out) {
  // Refused here because create_service sees only the address of the wrapper, which is never null,
  // and could not notice a missing function. Going through guarded reports it like any other
  // failure.
  if (clock == nullptr) return guarded([] { invalid("null argument"); });
  // The closure keeps clock_ctx as a bare pointer, which is why the caller must keep it valid
  // until the service is freed.
  const nerrin::Service::WallClock wall = [clock, clock_ctx] { return clock(clock_ctx); };
  return create_service(config_json, len, out, &wall);
}

int nerrin_service_start(nerrin_service* s, const char* start_json, size_t len, nerrin_event_sink sink, void* ctx) {
  return nerrin_service_start_rgb(s, start_json, len, nullptr, 0, sink, ctx);
}

int nerrin_service_start_rgb(nerrin_service* s, const char* start_json, size_t len, const uint8_t* rgb,
                             size_t rgb_len, nerrin_event_sink sink, void* ctx) {
  return guarded([&] {
    // A null rgb is accepted only with length 0, which is how nerrin_service_start says there is
    // no attachment.
    if (s == nullptr || start_json == nullptr || sink == nullptr || (rgb == nullptr && rgb_len != 0)) {
      invalid("null argument");
    }
    // Captures by value, since the sink is also called from the worker after this function has
    // returned. The length leaves out the NUL that c_str adds: a two-character text arrives with
    // len 2.
    auto forward = [sink, ctx](const std::string& text) { sink(ctx, text.c_str(), text.size()); };
    std::span<const uint8_t> bytes = rgb == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(rgb, rgb_len);
    s->service->start(std::string_view(start_json, len), forward, bytes);
  });
}

int nerrin_service_image_geometry(nerrin_service* s, const char* model_id, const char* revision,
                                  const char* artifact_digest, const char* adapter_id, int32_t width, int32_t height,
                                  int32_t* out_width, int32_t* out_height, int32_t* out_tokens) {
  return guarded([&] {
    if (s == nullptr || model_id == nullptr || revision == nullptr || artifact_digest == nullptr ||
        out_width == nullptr || out_height == nullptr || out_tokens == nullptr) {
      invalid("null argument");
    }
    // The result is held in g first, so a throw leaves all three outputs unwritten.
    nerrin::Service::Geometry g = s->service->image_geometry(model_id, revision, artifact_digest,
                                                             adapter_id == nullptr ? "" : adapter_id, width, height);
    *out_width = g.width;
    *out_height = g.height;
    *out_tokens = g.tokens;
  });
}

int nerrin_service_control(nerrin_service* s, const char* control_json, size_t len) {
  return guarded([&] {
    if (s == nullptr || control_json == nullptr) invalid("null argument");
    s->service->control(std::string_view(control_json, len));
  });
}

void nerrin_service_free(nerrin_service* s) {
  // Shutdown delivers the remaining receipts; a failure there must not escape.
  try {
    // Deleting null does nothing. Otherwise destroying the Service is the whole shutdown, and this
    // call blocks until its worker has been joined.
    delete s;
  } catch (...) {
  }
}

}  // extern "C"
