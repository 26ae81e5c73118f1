// The batched decode step alone: one step of four sequences against one step
// of one, on the engine's own decode path with the service's load options
// (8-bit inputs, half-precision cache), measured in the same run. Prints the
// ratio of tokens per second and where each step's time goes, per section.
//
//   bench_batch_decode [shape ...]   (default: small medium)
//
// One line per shape: one_row_ms and four_rows_ms (best of three interleaved
// rounds), step_cost (four_rows_ms / one_row_ms), ratio (tokens per second of
// four rows over one), prompts_ms [in turn, together] and prompts_ratio for
// four 16-token prompts prefilled one by one or in one pass (best of five),
// and per section [one row, four rows] in ms per step from a further profiled
// round of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/bench/bench_models.h"
#include "engine/cpu/make_decoder_cpu.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/fast_path.h"
#include "engine/model_api/sampling.h"
#include "engine/profiling/profiler.h"
#include "engine/testing/temp_dir.h"
#include "engine/testing/tiny_model_directory.h"

namespace nerrin {
namespace {

constexpr int kRows = 4;
constexpr int kPrompt = 16;
constexpr int kSteps = 48;

struct Timing {
  double seconds_per_step = 0;
  std::map<std::string, double> section_seconds;  // per step
};

// kSteps batched steps of `rows` sequences from a fresh prompt each.
Timing run(Model& model, int rows, bool profile) {
  const int vocab = model.vocab_size();
  std::vector<BatchStep> steps;
  for (int s = 0; s < rows; ++s) {
    std::vector<int> prompt;
    for (int i = 0; i < kPrompt; ++i) prompt.push_back((s * 131 + i * 7919 + 13) % vocab);
    model.select_sequence(s);
    model.reset();
    const float* logits = model.prefill(prompt.data(), kPrompt);
    steps.push_back({s, argmax(logits, vocab), {}, 0});
  }
  Profiler profiler;
  model.profiler = profile ? &profiler : nullptr;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < kSteps; ++k) {
    const std::vector<int> next = model.decode_batch(steps);
    for (int s = 0; s < rows; ++s) steps[static_cast<std::size_t>(s)].token = next[static_cast<std::size_t>(s)];
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  model.profiler = nullptr;
  Timing out{seconds / kSteps, {}};
  for (const ProfileSection& s : profiler.sections) out.section_seconds[s.name] = s.total_seconds / kSteps;
  return out;
}

// Seconds to prefill kRows fresh prompts of kPrompt tokens, each in turn or
// all in one pass.
double prefill_prompts(Model& model, bool together) {
  const int vocab = model.vocab_size();
  std::vector<BatchPrompt> prompts;
  for (int s = 0; s < kRows; ++s) {
    BatchPrompt p{s, {}};
    for (int i = 0; i < kPrompt; ++i) p.tokens.push_back((s * 131 + i * 7919 + 13) % vocab);
    model.select_sequence(s);
    model.reset();
    prompts.push_back(std::move(p));
  }
  const auto start = std::chrono::steady_clock::now();
  if (together) {
    model.prefill_batch(prompts);
  } else {
    for (const BatchPrompt& p : prompts) {
      model.select_sequence(p.sequence);
      model.prefill(p.tokens.data(), kPrompt);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace
}  // namespace nerrin

int main(int argc, char** argv) {
  std::vector<std::string> shapes(argv + 1, argv + argc);
  if (shapes.empty()) shapes = {"small", "medium"};
  for (const std::string& shape : shapes) {
    nerrin::testing::TempDir dir;
    nerrin::testing::write_tiny_decoder(dir.path(), nerrin::bench::bench_model(shape).spec);
    auto weights = nerrin::DecoderWeights::load(dir.path(), "");
    nerrin::LoadOptions options;
    options.backend = "cpu";
    options.max_context = 1024;
    options.max_sequences = nerrin::kRows;
    nerrin::use_fast_path(options, weights->config);
    auto model = nerrin::make_decoder_cpu(weights, options);
    nerrin::run(*model, 1, false);  // warm-up
    // Interleaved rounds, best of each: on a shared machine the best round is
    // the one least slowed by other work, for both sides alike.
    double one = 1e9, four = 1e9;
    for (int round = 0; round < 3; ++round) {
      one = std::min(one, nerrin::run(*model, 1, false).seconds_per_step);
      four = std::min(four, nerrin::run(*model, nerrin::kRows, false).seconds_per_step);
    }
    double in_turn = 1e9, together = 1e9;
    for (int round = 0; round < 5; ++round) {
      in_turn = std::min(in_turn, nerrin::prefill_prompts(*model, false));
      together = std::min(together, nerrin::prefill_prompts(*model, true));
    }
    const nerrin::Timing p1 = nerrin::run(*model, 1, true), p4 = nerrin::run(*model, nerrin::kRows, true);
    std::printf(
        "{\"model\":\"%s\",\"one_row_ms\":%.3f,\"four_rows_ms\":%.3f,\"step_cost\":%.2f,\"ratio\":%.2f,"
        "\"prompts_ms\":[%.3f,%.3f],\"prompts_ratio\":%.2f,\"sections_ms\":{",
        shape.c_str(), one * 1e3, four * 1e3, four / one, nerrin::kRows * one / four, in_turn * 1e3, together * 1e3,
        in_turn / together);
    std::map<std::string, std::pair<double, double>> sections;
    for (const auto& [name, s] : p1.section_seconds) sections[name].first = s;
    for (const auto& [name, s] : p4.section_seconds) sections[name].second = s;
    const char* comma = "";
    for (const auto& [name, s] : sections) {
      std::printf("%s\"%s\":[%.3f,%.3f]", comma, name.c_str(), s.first * 1e3, s.second * 1e3);
      comma = ",";
    }
    std::printf("},\"profiled_ms\":[%.3f,%.3f]}\n", p1.seconds_per_step * 1e3, p4.seconds_per_step * 1e3);
    std::fflush(stdout);
  }
  return 0;
}
