#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/json.h"
#include "engine/model/load_options.h"

namespace nerrin {

// One configured model; the identity strings are compared byte for byte.
struct ServiceModel {
  std::string id;
  std::string revision;
  std::string artifact_digest;
  std::string adapter_id;  // empty: serves a request naming any adapter
  std::string directory;
  std::optional<bool> enable_thinking;
  bool match_mlx_eos = false;
  bool accepts_rgb_images = false;
};

// The request service's configuration document.
struct ServiceOptions {
  std::vector<ServiceModel> models;
  std::string backend = "auto";
  int32_t max_context = 4096;
  std::string kv_cache = "auto";
  bool decode_int8 = false;
  int32_t queue_limit = 8;
  int32_t max_sequences = 1;
  // Threads of each model's pool; 0 (the default) leaves one CPU of those
  // the process may use to the rest of the system.
  int32_t threads = 0;
  double text_flush_ms = 50;
  std::string runtime_revision;
  Tuning tuning;

  // Throws Error on the first problem.
  static ServiceOptions from_json(const Json& root);

  // The one load record every configured model is loaded with; its thread
  // count is `threads` as configured (see pool_threads()).
  LoadOptions load_options() const;

  // The thread count the models are loaded with: `threads` capped at the
  // CPUs the process may use, or when 0 all of those CPUs but one.
  int32_t pool_threads() const;
};

// Index of the first configured model with this identity (a configured
// adapter must be named exactly, an empty one matches any), or -1.
int find_model(const std::vector<ServiceModel>& models, std::string_view id, std::string_view revision,
               std::string_view artifact_digest, std::string_view adapter_id);

}  // namespace nerrin
