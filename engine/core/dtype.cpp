/*
 * Maps element types to their sizes and safetensors names, and names back to types, all from one
 * table.
 */
#include "engine/core/dtype.h"

#include <map>
#include <string>

namespace nerrin {
namespace {

struct DTypeInfo {
  const char* name;
  std::uint64_t size;
};

// Indexed by the DType value, so the rows must stay in the enumeration's order and a new type
// needs its row at the matching position.
constexpr DTypeInfo kDTypes[] = {
    {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"U32", 4}, {"I32", 4},  {"U16", 2},
    {"U8", 1},  {"I8", 1},  {"I64", 8},  {"U64", 8}, {"F64", 8}, {"BOOL", 1},
};
constexpr int kDTypeCount = sizeof kDTypes / sizeof kDTypes[0];

// Guards the table lookups against values cast from outside the enumeration, negative ones
// included.
bool known(DType type) {
  auto index = static_cast<std::int32_t>(type);
  return index >= 0 && index < kDTypeCount;
}

}  // namespace

std::uint64_t dtype_size(DType type) { return known(type) ? kDTypes[static_cast<int>(type)].size : 0; }

const char* dtype_name(DType type) { return known(type) ? kDTypes[static_cast<int>(type)].name : "?"; }

std::optional<DType> dtype_from_name(std::string_view name) {
  // Built once, thread-safely, and only read afterwards.
  static const std::map<std::string, DType, std::less<>> table = [] {
    std::map<std::string, DType, std::less<>> names;
    for (int i = 0; i < kDTypeCount; ++i) names.emplace(kDTypes[i].name, static_cast<DType>(i));
    return names;
  }();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace nerrin
