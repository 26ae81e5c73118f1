/*
 * Turns the parsed configuration document into checked service options and answers the questions
 * asked of them later. Parsing starts from the defaults in the struct and overwrites what the
 * document supplies, then checks the limits. Model entries are read strictly, since a missing
 * identity string or directory throws, while most top-level settings of the wrong JSON kind fall
 * back to their defaults. The finished options yield the load record and the pool size, and their
 * model list is what a request's identity is looked up in.
 */
#include "engine/service/service_options.h"

#include <algorithm>

#include "engine/core/cpu_count.h"
#include "engine/core/error.h"
#include "engine/model/tuning.h"

namespace nerrin {
namespace {

ServiceModel read_model(const Json& entry) {
  ServiceModel model;
  model.id = entry.at("id").as_string();
  model.revision = entry.at("revision").as_string();
  model.artifact_digest = entry.at("artifact_digest").as_string();
  model.adapter_id = entry.string_or("adapter_id", "");
  model.directory = entry.at("directory").as_string();
  if (const Json* v = entry.find("enable_thinking")) model.enable_thinking = v->as_bool();
  if (const Json* v = entry.find("match_mlx_eos")) model.match_mlx_eos = v->as_bool();
  if (const Json* v = entry.find("accepts_rgb_images")) model.accepts_rgb_images = v->as_bool();
  return model;
}

// A member of the wrong JSON kind keeps the default; a fractional number fails.
void read_int(const Json& root, const char* key, int32_t& field) {
  const Json* v = root.find(key);
  if (v != nullptr && v->kind == Json::Kind::Number) field = static_cast<int32_t>(v->as_int());
}

void read_string(const Json& root, const char* key, std::string& field) {
  const Json* v = root.find(key);
  if (v != nullptr && v->kind == Json::Kind::String) field = v->string;
}

}  // namespace

ServiceOptions ServiceOptions::from_json(const Json& root) {
  if (root.kind != Json::Kind::Object) fail("nerrin: service config must be an object");
  ServiceOptions options;
  // Models come first, so an empty list is reported even when a limit is bad too.
  for (const Json& entry : root.at("models").as_array()) options.models.push_back(read_model(entry));
  if (options.models.empty()) fail("nerrin: service config lists no models");
  read_string(root, "backend", options.backend);
  read_int(root, "max_context", options.max_context);
  read_string(root, "kv_cache", options.kv_cache);
  if (const Json* v = root.find("decode_int8"); v != nullptr && v->kind == Json::Kind::Bool) {
    options.decode_int8 = v->as_bool();
  }
  read_int(root, "queue_limit", options.queue_limit);
  read_int(root, "max_sequences", options.max_sequences);
  read_int(root, "threads", options.threads);
  // The current tuning is passed as the base, so members the document omits keep their values. No
  // kind check guards this one: an array here throws.
  if (const Json* tuning = root.find("tuning")) options.tuning = tuning_from_json(*tuning, options.tuning);
  if (const Json* v = root.find("text_flush_ms"); v != nullptr && v->kind == Json::Kind::Number) {
    options.text_flush_ms = v->number;
  }
  read_string(root, "runtime_revision", options.runtime_revision);
  // The negated comparison also rejects NaN, which `< 0` would let through; zero is accepted for
  // both.
  if (options.queue_limit < 0 || !(options.text_flush_ms >= 0)) fail("nerrin: service config has a negative limit");
  if (options.max_sequences < 1) fail("nerrin: service config max_sequences must be at least 1");
  if (options.threads < 0) fail("nerrin: service config has a negative limit");
  return options;
}

LoadOptions ServiceOptions::load_options() const {
  LoadOptions load;
  load.backend = backend;
  load.max_context = max_context;
  load.kv_cache = kv_cache;
  load.decode_int8 = decode_int8;
  load.max_sequences = max_sequences;
  load.threads = threads;
  load.tuning = tuning;
  return load;
}

int32_t ServiceOptions::pool_threads() const {
  const auto cpus = static_cast<int32_t>(available_cpu_count());
  // With 8 CPUs, 4 stays 4, 1000 becomes 8 and 0 becomes 7; with a single CPU, 0 still gives 1.
  if (threads > 0) return std::min(threads, cpus);
  return std::max(cpus - 1, 1);
}

int find_model(const std::vector<ServiceModel>& models, std::string_view id, std::string_view revision,
               std::string_view artifact_digest, std::string_view adapter_id) {
  for (std::size_t i = 0; i < models.size(); ++i) {
    const ServiceModel& m = models[i];
    // An entry without an adapter listed first hides a later one that names the adapter, so order
    // the specific entry ahead of it.
    if (m.id == id && m.revision == revision && m.artifact_digest == artifact_digest &&
        (m.adapter_id.empty() || m.adapter_id == adapter_id)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace nerrin
