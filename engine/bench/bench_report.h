#pragma once

#include <cmath>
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

// Decode at the prompt's context with another program's loops on the
// benchmark's CPUs, beside the same decode quiet just before.
struct CoTenantFigures {
  std::string load;                 // what ran beside the decode
  double load_average = NAN;        // the machine's 1-minute load average before the quiet run
  double quiet_decode_tokens_per_s = 0;
  double beside_decode_tokens_per_s = 0;
  double fraction = 0;              // beside over quiet
  bool same_tokens = false;         // the greedy tokens of both runs equal
  // Per decoded token, from the thread pools' counts: jobs, the time callers
  // waited for a slower thread's last piece, and waits that blocked.
  double jobs_per_token = 0;
  double quiet_held_up_ms_per_token = 0;
  double beside_held_up_ms_per_token = 0;
  double quiet_blocked_waits_per_token = 0;
  double beside_blocked_waits_per_token = 0;
};

struct ModelFigures {
  std::string name;
  std::string inputs;  // "float" or "int8": the load's decode_int8 option (dense matrices take floats either way): the input form of the products
  std::int64_t weight_bytes = 0;
  int prompt_tokens = 0;
  double prefill_tokens_per_s = 0;
  int decode_tokens = 0;
  double decode_tokens_per_s = 0;
  double bytes_per_token = 0;                  // the profiler's estimate for one decoded token
  double achieved_bandwidth_bytes_per_s = 0;   // bytes_per_token x decode_tokens_per_s
  double bandwidth_fraction = 0;               // achieved over the measured bandwidth
  double prefill_over_decode = 0;              // prefill over decode tokens per second
  // Figures of the optional runs; not finite (null in JSON) when not run.
  double busy_core_decode_tokens_per_s = NAN;  // with a busy loop on one of the process's CPUs
  double busy_core_fraction = NAN;             // that over decode_tokens_per_s
  int long_context = 0;                        // context decoding was timed at once more
  double long_context_decode_tokens_per_s = NAN;
  double long_context_slowdown = NAN;          // time per token there over after the prompt
  int load_context = 0;                        // max_context of the allocation probe
  double load_allocated_bytes = NAN;           // resident memory a load at that context adds
  double full_f32_cache_bytes = NAN;           // an f32 cache for the whole context, for comparison
  // The prefill's weight products: code-times-input multiply-adds (every
  // layer matrix for every prompt token, the output head for the last one),
  // their rate, and that rate over the peak of the instruction they run on.
  double prefill_multiply_adds = 0;
  double prefill_multiply_adds_per_s = 0;
  double prefill_peak_fraction = 0;
  // The same in steady state: the fastest of a few more prefills, over the
  // peak loop held as long as a prefill (the higher of one run before and
  // one after them). The figures above are of the first prefill after a
  // one-token warm-up, over the best short round of the loop.
  double prefill_steady_tokens_per_s = 0;
  double prefill_steady_multiply_adds_per_s = 0;
  double sustained_peak_multiply_adds_per_s = 0;
  double prefill_steady_peak_fraction = 0;
  std::string peak_instruction;
  std::vector<SectionFigures> sections;
  // The steps of one more, profiled prefill (not timed above), per prompt token.
  std::vector<SectionFigures> prefill_sections;
  std::vector<CoTenantFigures> co_tenant;
};

struct BenchReport {
  unsigned threads = 0;
  double memory_bandwidth_bytes_per_s = 0;
  // Tight loops of the instructions the products are built on, on the same
  // threads in the same run: multiply-adds per second over all threads.
  double int8_peak_multiply_adds_per_s = 0;
  std::string int8_peak_instruction;
  double float_peak_multiply_adds_per_s = 0;
  std::string float_peak_instruction;
  std::vector<ModelFigures> models;
};

// A published checkpoint folder timed with the side-by-side harness's protocol
// (see nerrin_bench.cpp: --snapshot), in the fields its llama.cpp program writes.
struct SnapshotFigures {
  std::string snapshot;
  std::string architecture;
  std::string inputs;  // "float" or "int8": the load's decode_int8 option (dense matrices take floats either way)
  std::string kv_cache;
  int threads = 0;
  int vocab = 0;
  std::int64_t weight_bytes = 0;
  double load_s = 0;
  int prompt_tokens = 0;
  int decode_tokens = 0;
  double prefill_tokens_per_s = 0;
  double decode_tokens_per_s = 0;
  std::vector<int> decoded_ids;  // the greedy tokens timed, for comparing the two engines' output
  int long_context = 0;
  double long_context_decode_tokens_per_s = NAN;
};

// One JSON object; numbers that are not finite are written as null.
std::string to_json(const BenchReport& report);
// One JSON object on one line.
std::string to_json(const SnapshotFigures& figures);

}  // namespace nerrin::bench
