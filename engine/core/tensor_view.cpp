/*
 * Shape queries that read only the dimension list, never the tensor's bytes; one zero dimension
 * makes the count 0.
 */
#include "engine/core/tensor_view.h"

#include "engine/core/error.h"

namespace nerrin {

std::int64_t TensorView::numel() const {
  std::int64_t count = 1;
  for (std::int64_t d : shape) count *= d;
  return count;
}

std::int64_t TensorView::dim(std::size_t i) const {
  if (i >= shape.size()) fail("nerrin: tensor " + name + ": dimension out of range");
  return shape[i];
}

}  // namespace nerrin
