#pragma once

#include "engine/model/decoder_config.h"
#include "engine/model/load_options.h"

namespace nerrin {

// Whether a decoder keeps its key/value cache in 16-bit floats. `auto_f16` is
// the caller's preference when the options say "auto".
bool kv_cache_f16(const LoadOptions& options, const DecoderConfig& config, bool auto_f16);

}  // namespace nerrin
