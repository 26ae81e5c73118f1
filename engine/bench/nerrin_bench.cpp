// nerrin-bench: decode and prefill throughput of the CPU decoder on synthetic
// models written at run time, with the bytes one decoded token moves (from
// the profiler's estimates) set against the memory bandwidth measured in the
// same run.
//
//   nerrin-bench [--models tiny,small,medium] [--prompt N] [--decode N] [--threads N]

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bench/bench_models.h"
#include "engine/bench/bench_report.h"
#include "engine/core/thread_pool.h"
#include "engine/loading/load_model.h"
#include "engine/model_api/sampling.h"
#include "engine/profiling/profiler.h"
#include "engine/testing/memory_bandwidth.h"
#include "engine/testing/temp_dir.h"

namespace nerrin::bench {
namespace {

struct Settings {
  std::vector<std::string> models = {"tiny", "small", "medium"};
  int prompt = 128;
  int decode = 32;
  int threads = 0;
  bool help = false;
};

const char* const kUsage = "usage: nerrin-bench [--models tiny,small,medium] [--prompt N] [--decode N] [--threads N]";

int positive(const std::string& flag, const std::string& value, int minimum) {
  std::size_t used = 0;
  int n = 0;
  try {
    n = std::stoi(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != value.size() || n < minimum || n > 1 << 20)
    throw std::invalid_argument(flag + " needs a whole number from " + std::to_string(minimum));
  return n;
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      s.help = true;
      return s;
    }
    if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--models") {
      s.models.clear();
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');) s.models.push_back(bench_model(name).name);
      if (s.models.empty()) throw std::invalid_argument("--models names no model");
    } else if (flag == "--prompt") {
      s.prompt = positive(flag, value, 1);
    } else if (flag == "--decode") {
      s.decode = positive(flag, value, 1);
    } else if (flag == "--threads") {
      s.threads = positive(flag, value, 0);
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ModelFigures run(const BenchModel& shape, const Settings& s) {
  testing::TempDir dir;
  testing::write_tiny_decoder(dir.path(), shape.spec);
  LoadOptions options;
  options.backend = "cpu";
  options.max_context = s.prompt + s.decode + 1;
  options.threads = s.threads;
  std::unique_ptr<Model> model = load_model(dir.path(), options);
  const int vocab = model->vocab_size();

  std::vector<int> prompt;
  for (int i = 0; i < s.prompt; ++i) prompt.push_back(static_cast<int>((i * 7919LL + 13) % vocab));

  // A short warm-up pass faults the weights in before anything is timed.
  model->prefill(prompt.data(), 1);
  model->reset();

  ModelFigures f;
  f.name = shape.name;
  f.weight_bytes = model->weight_bytes();
  f.prompt_tokens = s.prompt;
  f.decode_tokens = s.decode;
  auto start = std::chrono::steady_clock::now();
  const float* logits = model->prefill(prompt.data(), s.prompt);
  f.prefill_tokens_per_s = s.prompt / seconds_since(start);

  Profiler profiler;
  model->profiler = &profiler;
  int token = argmax(logits, vocab);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < s.decode; ++i) token = argmax(model->decode(token), vocab);
  const double decode_seconds = seconds_since(start);
  model->profiler = nullptr;

  f.decode_tokens_per_s = s.decode / decode_seconds;
  f.bytes_per_token = profiler.total_bytes() / s.decode;
  f.achieved_bandwidth_bytes_per_s = f.bytes_per_token * f.decode_tokens_per_s;
  for (const ProfileSection& section : profiler.sections)
    f.sections.push_back({section.name, section.total_seconds / s.decode, section.total_bytes / s.decode});
  return f;
}

int main_guarded(int argc, char** argv) {
  Settings settings;
  try {
    settings = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nerrin-bench: %s\n%s\n", e.what(), kUsage);
    return 2;
  }
  if (settings.help) {
    std::puts(kUsage);
    return 0;
  }
  BenchReport report;
  {
    ThreadPool pool(static_cast<unsigned>(settings.threads));
    report.threads = pool.size();
    report.memory_bandwidth_bytes_per_s = testing::triad_bandwidth(pool);
  }
  for (const std::string& name : settings.models) {
    ModelFigures f = run(bench_model(name), settings);
    f.bandwidth_fraction = f.achieved_bandwidth_bytes_per_s / report.memory_bandwidth_bytes_per_s;
    report.models.push_back(std::move(f));
  }
  std::fputs(to_json(report).c_str(), stdout);
  return 0;
}

}  // namespace
}  // namespace nerrin::bench

int main(int argc, char** argv) {
  try {
    return nerrin::bench::main_guarded(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nerrin-bench: %s\n", e.what());
    return 1;
  }
}
