#include "engine/model/kv_cache_precision.h"

#include "engine/core/error.h"

namespace nerrin {

bool kv_cache_f16(const LoadOptions& options, const DecoderConfig& config, bool auto_f16) {
  const std::string& v = options.kv_cache;
  const bool latent = config.kv_lora_rank > 0;
  if (v == "f16") {
    // Latent attention caches compressed keys whose range needs full precision.
    if (latent) fail("nerrin: " + config.architecture + ": latent attention keeps its cache in f32");
    return true;
  }
  if (v == "f32") return false;
  if (v == "auto") return auto_f16 && !latent;
  fail("nerrin: kv_cache must be auto, f16 or f32, not '" + v + "'");
}

}  // namespace nerrin
