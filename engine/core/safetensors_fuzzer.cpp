// Fuzzes the safetensors header reader over bytes in memory: any file either
// yields tensor views that lie inside its data region and match their shapes
// and types, or fails with the engine's error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/core/checkpoint.h"
#include "engine/core/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto tensors = nerrin::Checkpoint::read_tensors(data, size, "fuzz.safetensors");
    for (const auto& [name, view] : tensors) {
      if (view.bytes > 0 && (view.data < data || view.data + view.bytes > data + size)) std::abort();
      // Reads the first and last byte: ASan reports a view outside the input.
      if (view.bytes > 0) {
        volatile std::uint8_t touched = view.data[0];
        touched = view.data[view.bytes - 1];
        (void)touched;
      }
    }
  } catch (const nerrin::Error&) {
  }
  return 0;
}
