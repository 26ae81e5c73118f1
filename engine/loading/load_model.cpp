#include "engine/loading/load_model.h"

#include "engine/core/error.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/metal/metal_backend.h"
#include "engine/model/decoder_weights.h"

namespace nerrin {

std::unique_ptr<Model> load_model(const std::string& dir, const LoadOptions& options) {
  auto weights = DecoderWeights::load(dir, options.drafter);
  std::string backend = options.backend;
  if (backend == "auto") backend = weights->dense_mxfp4() ? "cpu" : metal_available() ? "metal" : "cpu";
  if (backend == "cpu") return make_decoder_cpu(std::move(weights), options);
  if (backend == "metal") return make_decoder_metal(std::move(weights), options);
  fail("nerrin: unknown backend '" + backend + "'");
}

}  // namespace nerrin
