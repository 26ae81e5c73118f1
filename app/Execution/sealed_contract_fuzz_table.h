// What the sealed-contract fuzzer and its seed writer share: the input's
// first byte picks one of kDecoders decoders (modulo their count), so the
// writer prefixes each seed with every index.
#pragma once

#include <cstddef>

namespace tolvane::sealed_fuzz {

inline constexpr std::size_t kDecoders = 42;

}  // namespace tolvane::sealed_fuzz
