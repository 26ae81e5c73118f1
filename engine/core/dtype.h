#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nerrin {

// Element types of checkpoint tensors. The values are stored and compared by
// other engine components, so they never change.
enum class DType : std::int32_t {
  F32 = 0,
  F16 = 1,
  BF16 = 2,
  U32 = 3,
  I32 = 4,
  U16 = 5,
  U8 = 6,
  I8 = 7,
  I64 = 8,
  U64 = 9,
  F64 = 10,
  BOOL = 11,
};

// Bytes per element; 0 for a value outside the enumeration.
std::uint64_t dtype_size(DType type);
// The safetensors header name; "?" for a value outside the enumeration.
const char* dtype_name(DType type);
// Exact, case-sensitive look-up of a safetensors header name.
std::optional<DType> dtype_from_name(std::string_view name);

}  // namespace nerrin
