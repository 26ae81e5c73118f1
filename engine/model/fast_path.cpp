/*
 * Always turns on integer decoding, and replaces only an "auto" cache on a non-latent CPU load.
 */
#include "engine/model/fast_path.h"

namespace nerrin {

void use_fast_path(LoadOptions& options, const DecoderConfig& config) {
  options.decode_int8 = true;
  const bool latent = config.kv_lora_rank > 0;
  if (options.backend == "cpu" && options.kv_cache == "auto" && !latent) options.kv_cache = "f16";
}

}  // namespace nerrin
