#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nerrin::bench {

// Time and estimated bytes of one profiled step, per decoded token.
struct SectionFigures {
  std::string name;
  double seconds_per_token = 0;
  double bytes_per_token = 0;
};

struct ModelFigures {
  std::string name;
  std::int64_t weight_bytes = 0;
  int prompt_tokens = 0;
  double prefill_tokens_per_s = 0;
  int decode_tokens = 0;
  double decode_tokens_per_s = 0;
  double bytes_per_token = 0;                  // the profiler's estimate for one decoded token
  double achieved_bandwidth_bytes_per_s = 0;   // bytes_per_token x decode_tokens_per_s
  double bandwidth_fraction = 0;               // achieved over the measured bandwidth
  std::vector<SectionFigures> sections;
};

struct BenchReport {
  unsigned threads = 0;
  double memory_bandwidth_bytes_per_s = 0;
  std::vector<ModelFigures> models;
};

// One JSON object; numbers that are not finite are written as null.
std::string to_json(const BenchReport& report);

}  // namespace nerrin::bench
