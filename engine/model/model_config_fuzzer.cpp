// Fuzzes the config.json reader of the decoder families: any document either
// reads into a configuration or fails with the engine's error, and the
// per-layer accessors of one that reads stay inside its own tables.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/core/error.h"
#include "engine/core/json.h"
#include "engine/model/decoder_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const nerrin::DecoderConfig config = nerrin::DecoderConfig::from_json(
        nerrin::Json::parse(std::string_view(reinterpret_cast<const char*>(data), size)));
    const std::int32_t layers = config.num_hidden_layers < 64 ? config.num_hidden_layers : 64;
    for (std::int32_t layer = 0; layer < layers; ++layer) {
      config.head_dim_of(layer);
      config.kv_heads_of(layer);
      config.intermediate_size_of(layer);
      config.kv_source_of(layer);
      config.is_sliding(layer);
      config.is_linear(layer);
      config.is_expert(layer);
      config.is_k_eq_v(layer);
    }
    config.rope_inv_freq(false);
    config.rope_inv_freq(true);
  } catch (const nerrin::Error&) {
  }
  return 0;
}
