#include "engine/loading/load_model.h"

#include "engine/core/error.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/kv_cache_precision.h"
#include "engine/model/lora_adapter.h"

namespace nerrin {
namespace {

// "auto" takes the GPU only for a model and settings the GPU decoder runs.
bool gpu_takes(const DecoderWeights& weights, const LoadOptions& options) {
  if (weights.dense_mxfp4()) return false;
  if (kv_cache_f16(options, weights.config, false) || !gpu_decoder_gap(weights.config).empty()) return false;
  return metal_available();
}

}  // namespace

std::string resolve_backend(const DecoderWeights& weights, const LoadOptions& options) {
  if (options.backend == "auto") return gpu_takes(weights, options) ? "metal" : "cpu";
  if (options.backend == "cpu" || options.backend == "metal") return options.backend;
  fail("nerrin: unknown backend '" + options.backend + "'");
}

std::unique_ptr<Model> make_decoder(std::shared_ptr<DecoderWeights> weights, const LoadOptions& options) {
  // Past this context the model's positions change meaning (longrope's long
  // factors for the whole sequence, Ministral 3's query scaling), which the
  // decoders do not do.
  if (const int32_t limit = weights->config.rope_context_limit; limit > 0 && options.max_context > limit) {
    fail("nerrin: " + weights->config.architecture + ": max_context " + std::to_string(options.max_context) +
         " exceeds the " + std::to_string(limit) + " positions its rotary settings hold for");
  }
  if (resolve_backend(*weights, options) == "metal") return make_decoder_metal(std::move(weights), options);
  return make_decoder_cpu(std::move(weights), options);
}

std::unique_ptr<Model> load_model(const std::string& dir, const LoadOptions& options) {
  std::shared_ptr<DecoderWeights> weights = DecoderWeights::load(dir, options.drafter);
  if (!options.adapter.empty()) merge_lora_adapter(*weights, options.adapter, options.adapter_scale);
  return make_decoder(std::move(weights), options);
}

}  // namespace nerrin
