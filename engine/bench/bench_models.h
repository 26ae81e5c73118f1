#pragma once

#include <string>
#include <vector>

#include "engine/testing/tiny_model_directory.h"

namespace nerrin::bench {

// A synthetic model shape the benchmark writes at run time.
struct BenchModel {
  std::string name;
  testing::TinyDecoderSpec spec;
};

// "tiny", "small" (a few tens of millions of parameters) and "medium" (half a
// billion), all with 4-bit weights.
const std::vector<BenchModel>& bench_models();
// The model of that name; throws std::invalid_argument naming the choices.
const BenchModel& bench_model(const std::string& name);

}  // namespace nerrin::bench
