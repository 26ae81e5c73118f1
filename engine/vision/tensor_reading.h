#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/checkpoint.h"
#include "engine/core/linear.h"

namespace nerrin::vision {

// The parsed JSON file at `path`, or nothing when it cannot be opened; a file
// that opens but does not parse fails.
std::optional<Json> read_optional_json(const std::string& path);

// A float vector of exactly `count` elements; the tensor's size is checked
// before the buffer is allocated, so a config cannot ask for more memory
// than the checkpoint holds.
std::vector<float> read_floats(const Checkpoint& checkpoint, const std::string& name, std::int64_t count);

// bind_linear with its output and input counts checked ("{name}: unexpected shape").
Linear bind_checked(const Checkpoint& checkpoint, const Json& config, const std::string& name, std::int64_t outputs,
                    std::int64_t inputs);

// A dense F32 matrix over floats the caller keeps alive.
Linear dense_linear(const std::string& name, std::int64_t outputs, std::int64_t inputs, const float* data);

}  // namespace nerrin::vision
