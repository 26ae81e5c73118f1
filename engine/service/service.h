#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/service/service_options.h"

#if TOLVANE_TESTING
#include "engine/model_api/model.h"
#endif

namespace nerrin {

// The engine's request service: loads every configured model, admits start
// documents, and generates them on one worker thread, reporting each request
// through its sink as wire events followed by exactly one receipt.
class Service {
 public:
  using Sink = std::function<void(const std::string&)>;
  // Unix time in milliseconds: what every deadline is judged by and every
  // event and receipt is dated with. Called from any of the service's threads.
  using WallClock = std::function<int64_t()>;

  // Loads every model; throws if any fails, leaving nothing behind. Runs on
  // the machine's clock.
  explicit Service(ServiceOptions options);
  // The same on `clock`, for a host that dates its start documents by a clock
  // of its own; throws Error without one.
  Service(ServiceOptions options, WallClock clock);
#if TOLVANE_TESTING
  // Builds each configured model with `make_model` instead of loading it from
  // its directory (the tokenizer and template still come from there).
  using ModelFactory = std::function<std::unique_ptr<Model>(const ServiceModel&, const LoadOptions&)>;
  Service(ServiceOptions options, ModelFactory make_model);
#endif
  // Cancels queued and running requests, delivers their receipts and joins the worker.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Contract errors are thrown; refusals arrive as receipts through the sink.
  void start(std::string_view start_json, Sink sink, std::span<const std::uint8_t> rgb = {});
  // "cancel" one request or "drain" the service.
  void control(std::string_view control_json);

  struct Geometry {
    int32_t width;
    int32_t height;
    int32_t tokens;
  };
  Geometry image_geometry(std::string_view id, std::string_view revision, std::string_view artifact_digest,
                          std::string_view adapter_id, int width, int height) const;

  // Blocks until no request is queued, running or awaiting its receipt.
  void wait_idle();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nerrin
