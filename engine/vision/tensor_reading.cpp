/*
 * Helpers that read model files and tensors and compare their sizes with what the config promises,
 * so that a mismatch ends the load with the tensor's name in the message.
 */
#include "engine/vision/tensor_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/core/error.h"
#include "engine/core/text_file.h"

namespace nerrin::vision {

std::optional<Json> read_optional_json(const std::string& path) {
  // The descriptor only tests whether the file opens; read_text_file then gets the path. A file
  // that exists but may not be read counts as absent too.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return Json::parse(read_text_file(path));
}

std::vector<float> read_floats(const Checkpoint& checkpoint, const std::string& name, std::int64_t count) {
  const TensorView& tensor = checkpoint.get(name);
  // Compares the total only, so a transposed or flattened tensor passes; callers that care about
  // layout check the shape themselves.
  if (tensor.numel() != count) fail("nerrin: " + name + ": expected " + std::to_string(count) + " elements");
  std::vector<float> out(static_cast<std::size_t>(count));
  load_vector(checkpoint, name, count, out.data());
  return out;
}

Linear bind_checked(const Checkpoint& checkpoint, const Json& config, const std::string& name, std::int64_t outputs,
                    std::int64_t inputs) {
  Linear linear = bind_linear(checkpoint, config, name, name);
  if (linear.rows != outputs || linear.cols != inputs) fail("nerrin: " + name + ": unexpected shape");
  return linear;
}

Linear dense_linear(const std::string& name, std::int64_t outputs, std::int64_t inputs, const float* data) {
  Linear linear;
  linear.name = name;
  linear.rows = outputs;
  linear.cols = inputs;
  // Stores the address without copying, so the Linear reads whatever the buffer holds when it is
  // used.
  linear.dense = reinterpret_cast<const std::uint8_t*>(data);
  linear.dense_dtype = DType::F32;
  return linear;
}

}  // namespace nerrin::vision
