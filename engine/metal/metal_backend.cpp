#include "engine/metal/metal_backend.h"

#include "engine/core/error.h"

namespace nerrin {

// Linux machines have no Metal device: the GPU backend is a null device whose
// every entry point fails, and "auto" resolves to the CPU.
bool metal_available() { return false; }

std::unique_ptr<Model> make_decoder_metal(std::shared_ptr<DecoderWeights>, const LoadOptions&) {
  fail("nerrin: metal: no Metal device on this system");
}

}  // namespace nerrin
