#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/dtype.h"

namespace nerrin {

// One tensor inside a mapped checkpoint. It owns nothing: the bytes stay valid
// as long as the mapping they point into.
struct TensorView {
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::int64_t> shape;
  const std::uint8_t* data = nullptr;
  std::uint64_t bytes = 0;

  // Product of the dimensions; 1 for a scalar.
  std::int64_t numel() const;
  std::int64_t dim(std::size_t i) const;
};

}  // namespace nerrin
