#include "engine/model/layer_tensors.h"

#include <algorithm>

namespace nerrin {

Linear LayerTensors::matrix(const std::string& stem) const {
  const std::string name = root_ + stem;
  return bind_linear(*weights_.checkpoint, weights_.config_json, name, name);
}

std::vector<Linear> LayerTensors::stacked(const std::string& stem, const std::string& suffix) const {
  const std::string name = root_ + stem;
  return bind_expert_linears(*weights_.checkpoint, weights_.config_json, name, name, suffix);
}

std::vector<float> LayerTensors::raw(const std::string& name, int64_t n) const {
  const std::string full = root_ + name;
  // Size the buffer from the tensor, not from the configuration alone: a
  // count the tensor does not have fails in load_vector before anything is
  // written, and an absurd configured size never turns into an allocation.
  const bool matches = weights_.checkpoint->get(full).numel() == n;
  std::vector<float> out(matches ? static_cast<size_t>(std::max<int64_t>(0, n)) : 0, 0.0f);
  load_vector(*weights_.checkpoint, full, n, out.data());
  return out;
}

std::vector<float> LayerTensors::vec(const std::string& stem, int64_t n) const {
  return raw(stem + ".weight", n);
}

std::vector<float> LayerTensors::bias(const std::string& stem, int64_t n) const {
  return raw(stem + ".bias", n);
}

const TensorView* LayerTensors::find(const std::string& name) const {
  return weights_.checkpoint->find(root_ + name);
}

bool has_shape(const Linear& m, int64_t rows, int64_t cols) {
  return m.rows == rows && m.cols == cols;
}

}  // namespace nerrin
