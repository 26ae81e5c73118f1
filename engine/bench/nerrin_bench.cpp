// nerrin-bench: decode and prefill throughput of the CPU decoder on synthetic
// models written at run time, with the bytes one decoded token moves (from
// the profiler's estimates) set against the memory bandwidth measured in the
// same run.
//
//   nerrin-bench [--models tiny,small,medium] [--prompt N] [--decode N] [--threads N]
//                [--kv-cache auto|f16|f32] [--busy-core 0|1] [--long-context N] [--load-context N]
//                [--decode-int8 0|1] [--service-defaults 0|1]
//                [--co-tenant N] [--co-tenant-nice K[,K...]] [--co-tenant-faint N] [--co-tenant-repeats R]
//
// Each model runs twice, once with exact float inputs to its products and once
// with the inputs quantized to 8-bit integers (the "decode_int8" option), and
// the report holds both (field "inputs"); --decode-int8 0 or 1 runs only one.
// --service-defaults 1 loads each model as the compute service does (the
// engine's fast path: 8-bit inputs and a half-precision cache, see
// engine/model/fast_path.h) and runs only that; an explicit --kv-cache f32
// still wins, as it would in the service's load options.
//
// Prefill is also given as multiply-adds per second of its weight products
// over the peak of the instruction they are built on, measured by a tight
// loop of it on the same threads in the same run ("peak_instruction"): once
// for the first prefill after a one-token warm-up against the best short
// round of the loop, and once in steady state ("prefill_steady_*": the
// fastest of a few more prefills against the loop held as long as one).
// "prefill_sections" times the steps of one more, profiled prefill.
//
// --busy-core 1 times decoding again while a busy loop holds one of the CPUs
// the process may use (another program taking a core); --long-context N
// times it again after filling the context to N tokens; --load-context N
// measures the resident memory a load with that max_context adds before
// anything is decoded.
//
// Co-tenants ("co_tenant", one entry per load and repeat): decode at the
// prompt's context timed quiet (without the profiler) and at once again
// beside another program's busy loops on the benchmark's CPUs, with the
// ratio and the machine's load average. --co-tenant N runs N loops in a
// session of their own (another autogroup, as a build started from another
// terminal), once per autogroup niceness of --co-tenant-nice (default 0);
// --co-tenant-faint N runs N loops at niceness 19 in the benchmark's own
// session; with --busy-core 1 the busy core is one more entry. Every loop is
// pinned to one CPU, ends when its run is timed and on its own after a
// bound, and the tokens decoded beside it are compared with the quiet ones.
// --co-tenant-repeats R alternates the whole set R times.
//
// --snapshot DIR times a checkpoint folder as published (config.json and
// safetensors; no tokenizer is read) with the protocol of llama_peer_bench,
// the llama.cpp program of the side-by-side harness, so the two print
// comparable figures: load with a context of max(prompt, long context) +
// decode + 1; a one-token warm-up, then the cache cleared; a prefill of
// --prompt tokens, token i = (i * 7919 + 13) % vocab, timed; --decode greedy
// tokens fed back, timed without the profiler; with --long-context N, the
// cache cleared, N tokens prefilled untimed and the decode timed again. The
// inputs are floats unless --decode-int8 1 or --service-defaults 1 asks
// otherwise. One JSON line per input form, with the greedy tokens decoded.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bench/bench_models.h"
#include "engine/bench/bench_report.h"
#include "engine/bench/co_tenant.h"
#include "engine/core/cpu_count.h"
#include "engine/core/product_kernels.h"
#include "engine/core/thread_pool.h"
#include "engine/loading/load_model.h"
#include "engine/model/decoder_weights.h"
#include "engine/model/fast_path.h"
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
  std::string kv_cache = "auto";
  bool busy_core = false;
  bool service_defaults = false;
  // The input forms to run, in report order.
  std::vector<bool> int8_paths = {false, true};
  int long_context = 0;
  int load_context = 0;
  std::string snapshot;
  std::vector<CoTenantLoad> co_tenants;
  int co_tenant_repeats = 1;
  bool inputs_given = false;
  bool help = false;
};

const char* const kUsage =
    "usage: nerrin-bench [--models tiny,small,medium] [--prompt N] [--decode N] [--threads N]\n"
    "                    [--kv-cache auto|f16|f32] [--busy-core 0|1] [--long-context N] [--load-context N]\n"
    "                    [--decode-int8 0|1] [--service-defaults 0|1] [--snapshot DIR]\n"
    "                    [--co-tenant N] [--co-tenant-nice K[,K...]] [--co-tenant-faint N] [--co-tenant-repeats R]";

// The whole number `value` spells, if it lies in [minimum, maximum];
// otherwise `refusal` is thrown.
int whole_number(const std::string& value, int minimum, int maximum, const std::string& refusal) {
  std::size_t used = 0;
  int n = 0;
  try {
    n = std::stoi(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != value.size() || n < minimum || n > maximum) throw std::invalid_argument(refusal);
  return n;
}

int positive(const std::string& flag, const std::string& value, int minimum) {
  return whole_number(value, minimum, 1 << 20, flag + " needs a whole number from " + std::to_string(minimum));
}

int niceness(const std::string& value) {
  return whole_number(value, -20, 19, "--co-tenant-nice takes nice values from -20 to 19");
}

Settings parse(int argc, char** argv) {
  Settings s;
  int co_tenant = 0, faint = 0;
  std::vector<int> co_tenant_nice = {0};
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
    } else if (flag == "--kv-cache") {
      if (value != "auto" && value != "f16" && value != "f32") throw std::invalid_argument("--kv-cache takes auto, f16 or f32");
      s.kv_cache = value;
    } else if (flag == "--busy-core") {
      if (value != "0" && value != "1") throw std::invalid_argument("--busy-core takes 0 or 1");
      s.busy_core = value == "1";
    } else if (flag == "--decode-int8") {
      if (value != "0" && value != "1") throw std::invalid_argument("--decode-int8 takes 0 or 1");
      s.int8_paths = {value == "1"};
      s.inputs_given = true;
    } else if (flag == "--service-defaults") {
      if (value != "0" && value != "1") throw std::invalid_argument("--service-defaults takes 0 or 1");
      s.service_defaults = value == "1";
    } else if (flag == "--long-context") {
      s.long_context = positive(flag, value, 0);
    } else if (flag == "--load-context") {
      s.load_context = positive(flag, value, 0);
    } else if (flag == "--snapshot") {
      if (!std::filesystem::is_regular_file(std::filesystem::path(value) / "config.json"))
        throw std::invalid_argument("--snapshot needs a folder with a config.json");
      s.snapshot = value;
    } else if (flag == "--co-tenant") {
      co_tenant = positive(flag, value, 1);
    } else if (flag == "--co-tenant-faint") {
      faint = positive(flag, value, 1);
    } else if (flag == "--co-tenant-nice") {
      co_tenant_nice.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) co_tenant_nice.push_back(niceness(item));
      if (co_tenant_nice.empty()) throw std::invalid_argument("--co-tenant-nice names no value");
    } else if (flag == "--co-tenant-repeats") {
      s.co_tenant_repeats = positive(flag, value, 1);
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  if (co_tenant > 0)
    for (const int nice : co_tenant_nice) s.co_tenants.push_back({co_tenant, true, nice});
  if (faint > 0) s.co_tenants.push_back({faint, false, 19});
  if (s.service_defaults) s.int8_paths = {true};
  else if (!s.snapshot.empty() && !s.inputs_given) s.int8_paths = {false};
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A thread spinning on the last CPU the process may use, for as long as it lives.
class BusyCore {
 public:
  BusyCore() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) last = cpu;
    spinner_ = std::thread([this, last] {
      if (last >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(last, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      }
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
  }
  ~BusyCore() {
    stop_ = true;
    spinner_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread spinner_;
};

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::vector<int> tokens_of(int count, int vocab) {
  std::vector<int> tokens;
  for (int i = 0; i < count; ++i) tokens.push_back(static_cast<int>((i * 7919LL + 13) % vocab));
  return tokens;
}

// Long enough for any decode this benchmark times beside a co-tenant.
constexpr double kCoTenantBoundSeconds = 600;

// Decodes `count` greedy tokens after `token`; tokens per second. The
// tokens go to `decoded` when given.
double decode_rate(Model& model, int token, int count, std::vector<int>* decoded = nullptr) {
  const int vocab = model.vocab_size();
  if (decoded != nullptr) decoded->reserve(static_cast<std::size_t>(count));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    token = argmax(model.decode(token), vocab);
    if (decoded != nullptr) decoded->push_back(token);
  }
  return count / seconds_since(start);
}

// One round of the instruction loop over all of the pool's threads: many
// short chunks, so threads that get fewer of them hand their share to the
// rest and the wall time is the pool's, not its slowest thread's. Returns
// the multiply-adds made.
double peak_round(ThreadPool& pool, const ProductKernels::Peak& peak) {
  constexpr std::int64_t kRounds = 20000;
  const std::size_t chunks = 64 * static_cast<std::size_t>(pool.size());
  std::atomic<double> made{0};
  pool.parallel_chunks(chunks, [&](std::size_t begin, std::size_t end) {
    double here = 0;
    for (std::size_t i = begin; i < end; ++i) here += peak.run(kRounds);
    made.fetch_add(here, std::memory_order_relaxed);
  }, 1);
  return made.load();
}

// The peak of the loop: the best of five rounds.
double peak_rate(ThreadPool& pool, const ProductKernels::Peak& peak) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const double made = peak_round(pool, peak);
    best = std::max(best, made / seconds_since(start));
  }
  return best;
}

// The same loop held for `seconds` without a break, as long as a prefill
// runs: a core that slows under sustained 512-bit load shows it here and not
// in the short rounds above.
double sustained_peak_rate(ThreadPool& pool, const ProductKernels::Peak& peak, double seconds) {
  double done = 0;
  const auto start = std::chrono::steady_clock::now();
  do {
    done += peak_round(pool, peak);
  } while (seconds_since(start) < seconds);
  return done / seconds_since(start);
}

// Multiply-adds of the weight products of a prefill of `prompt` tokens: the
// layer matrices for every token, the output head for the last one.
double prefill_multiply_adds(const testing::TinyDecoderSpec& spec, int prompt) {
  const double hidden = spec.hidden_size, heads = spec.num_heads * static_cast<double>(spec.head_dim);
  const double kv = spec.num_kv_heads * static_cast<double>(spec.head_dim), ffn = spec.intermediate_size;
  const double layer = hidden * heads * 2 + 2 * hidden * kv + 3 * hidden * ffn;
  return layer * spec.num_layers * prompt + hidden * spec.vocab_size;
}

// Prefills after the first timed one, of which the fastest is the steady
// state: buffers grown, pages faulted in, as a best of rounds is the peak.
constexpr int kSteadyPrefills = 3;

LoadOptions load_options(const Settings& s, bool int8) {
  LoadOptions options;
  options.backend = "cpu";
  options.max_context = std::max(s.prompt, s.long_context) + s.decode + 1;
  options.threads = s.threads;
  options.kv_cache = s.kv_cache;
  options.decode_int8 = int8;
  return options;
}

// The co-tenant entries: each load's decode beside the quiet one just before.
void co_tenant_runs(Model& model, const std::vector<int>& prompt, int token, const Settings& s, ModelFigures& f) {
  std::vector<std::string> loads;
  for (const CoTenantLoad& load : s.co_tenants) loads.push_back(load.describe());
  if (s.busy_core && !loads.empty()) loads.push_back("busy core: one loop at nice 0 in the benchmark on its last CPU");
  // The pools' counts over one decode, per token.
  struct PerToken {
    double jobs, held_up_ms, blocked_waits;
  };
  const auto timed_decode = [&](std::vector<int>& decoded, double& rate) {
    const ThreadPool::Counts before = ThreadPool::counts();
    rate = decode_rate(model, token, s.decode, &decoded);
    const ThreadPool::Counts after = ThreadPool::counts();
    const double n = s.decode;
    return PerToken{(after.jobs - before.jobs) / n,
                    std::chrono::duration<double, std::milli>(after.held_up - before.held_up).count() / n,
                    (after.blocked_waits - before.blocked_waits) / n};
  };
  for (int repeat = 0; repeat < s.co_tenant_repeats; ++repeat) {
    for (std::size_t i = 0; i < loads.size(); ++i) {
      CoTenantFigures c;
      c.load = loads[i];
      c.load_average = load_average();
      std::vector<int> quiet, beside;
      model.reset();
      model.prefill(prompt.data(), s.prompt);
      const PerToken alone = timed_decode(quiet, c.quiet_decode_tokens_per_s);
      model.reset();
      model.prefill(prompt.data(), s.prompt);
      PerToken shared{};
      {
        // Started after the prefill: only the decode runs beside it.
        std::unique_ptr<CoTenant> tenant;
        std::unique_ptr<BusyCore> busy;
        if (i < s.co_tenants.size()) tenant = std::make_unique<CoTenant>(s.co_tenants[i], kCoTenantBoundSeconds);
        else busy = std::make_unique<BusyCore>();
        shared = timed_decode(beside, c.beside_decode_tokens_per_s);
      }
      c.jobs_per_token = alone.jobs;
      c.quiet_held_up_ms_per_token = alone.held_up_ms;
      c.beside_held_up_ms_per_token = shared.held_up_ms;
      c.quiet_blocked_waits_per_token = alone.blocked_waits;
      c.beside_blocked_waits_per_token = shared.blocked_waits;
      c.fraction = c.beside_decode_tokens_per_s / c.quiet_decode_tokens_per_s;
      c.same_tokens = quiet == beside;
      f.co_tenant.push_back(std::move(c));
    }
  }
}

ModelFigures run(const BenchModel& shape, const std::filesystem::path& dir, const Settings& s, bool int8,
                 ThreadPool& peak_pool, const ProductKernels::Peak& peak) {
  LoadOptions options = load_options(s, int8);
  std::shared_ptr<DecoderWeights> weights = DecoderWeights::load(dir, "");
  if (s.service_defaults) use_fast_path(options, weights->config);
  ModelFigures f;
  if (s.load_context > 0) {
    LoadOptions probe = options;
    probe.max_context = s.load_context;
    const double before = resident_bytes();
    const std::unique_ptr<Model> loaded = load_model(dir, probe);
    f.load_context = s.load_context;
    f.load_allocated_bytes = resident_bytes() - before;
    const testing::TinyDecoderSpec& spec = shape.spec;
    f.full_f32_cache_bytes =
        2.0 * 4.0 * spec.num_layers * spec.num_kv_heads * spec.head_dim * static_cast<double>(s.load_context);
  }
  std::unique_ptr<Model> model = make_decoder(std::move(weights), options);
  const int vocab = model->vocab_size();
  const std::vector<int> prompt = tokens_of(s.prompt, vocab);

  // A short warm-up pass faults the weights in before anything is timed.
  model->prefill(prompt.data(), 1);
  model->reset();

  f.name = shape.name;
  f.inputs = int8 ? "int8" : "float";
  f.weight_bytes = model->weight_bytes();
  f.prompt_tokens = s.prompt;
  f.decode_tokens = s.decode;
  const auto start = std::chrono::steady_clock::now();
  const float* logits = model->prefill(prompt.data(), s.prompt);
  const double prefill_seconds = seconds_since(start);
  f.prefill_tokens_per_s = s.prompt / prefill_seconds;
  f.prefill_multiply_adds = prefill_multiply_adds(shape.spec, s.prompt);
  f.prefill_multiply_adds_per_s = f.prefill_multiply_adds / prefill_seconds;

  // The peak held as long as a prefill runs, just before and just after the
  // steady prefills; the higher of the two is the machine's limit.
  f.sustained_peak_multiply_adds_per_s = sustained_peak_rate(peak_pool, peak, prefill_seconds);
  double steady_seconds = prefill_seconds;
  for (int i = 0; i < kSteadyPrefills; ++i) {
    model->reset();
    const auto again = std::chrono::steady_clock::now();
    logits = model->prefill(prompt.data(), s.prompt);
    steady_seconds = std::min(steady_seconds, seconds_since(again));
  }
  f.sustained_peak_multiply_adds_per_s =
      std::max(f.sustained_peak_multiply_adds_per_s, sustained_peak_rate(peak_pool, peak, steady_seconds));
  f.prefill_steady_tokens_per_s = s.prompt / steady_seconds;
  f.prefill_steady_multiply_adds_per_s = f.prefill_multiply_adds / steady_seconds;

  {
    Profiler prefill_profiler;
    model->reset();
    model->profiler = &prefill_profiler;
    logits = model->prefill(prompt.data(), s.prompt);
    model->profiler = nullptr;
    for (const ProfileSection& section : prefill_profiler.sections)
      f.prefill_sections.push_back(
          {section.name, section.total_seconds / s.prompt, section.total_bytes / s.prompt});
  }

  Profiler profiler;
  model->profiler = &profiler;
  const int token = argmax(logits, vocab);
  f.decode_tokens_per_s = decode_rate(*model, token, s.decode);
  model->profiler = nullptr;

  f.prefill_over_decode = f.prefill_tokens_per_s / f.decode_tokens_per_s;
  f.bytes_per_token = profiler.total_bytes() / s.decode;
  f.achieved_bandwidth_bytes_per_s = f.bytes_per_token * f.decode_tokens_per_s;
  for (const ProfileSection& section : profiler.sections)
    f.sections.push_back({section.name, section.total_seconds / s.decode, section.total_bytes / s.decode});

  if (s.busy_core) {
    // The same positions again, now sharing a CPU with the busy loop.
    model->reset();
    model->prefill(prompt.data(), s.prompt);
    const BusyCore busy;
    f.busy_core_decode_tokens_per_s = decode_rate(*model, token, s.decode);
    f.busy_core_fraction = f.busy_core_decode_tokens_per_s / f.decode_tokens_per_s;
  }
  if (s.long_context > 0) {
    model->reset();
    const std::vector<int> context = tokens_of(s.long_context, vocab);
    model->prefill(context.data(), s.long_context);
    f.long_context = s.long_context;
    f.long_context_decode_tokens_per_s = decode_rate(*model, token, s.decode);
    f.long_context_slowdown = f.decode_tokens_per_s / f.long_context_decode_tokens_per_s;
  }
  co_tenant_runs(*model, prompt, token, s, f);
  return f;
}

// --snapshot: the protocol at the top of this file.
SnapshotFigures run_snapshot(const Settings& s, bool int8) {
  LoadOptions options = load_options(s, int8);
  const auto load_start = std::chrono::steady_clock::now();
  std::shared_ptr<DecoderWeights> weights = DecoderWeights::load(s.snapshot, "");
  if (s.service_defaults) use_fast_path(options, weights->config);
  std::unique_ptr<Model> model = make_decoder(std::move(weights), options);
  SnapshotFigures f;
  f.load_s = seconds_since(load_start);
  f.snapshot = s.snapshot;
  f.architecture = model->architecture();
  f.inputs = options.decode_int8 ? "int8" : "float";
  f.kv_cache = model->kv_cache();
  // 0 runs one thread per CPU the process may use, as the pool does.
  f.threads = s.threads > 0 ? s.threads : static_cast<int>(available_cpu_count());
  f.vocab = model->vocab_size();
  f.weight_bytes = model->weight_bytes();
  f.prompt_tokens = s.prompt;
  f.decode_tokens = s.decode;
  const std::vector<int> prompt = tokens_of(s.prompt, f.vocab);
  model->prefill(prompt.data(), 1);
  model->reset();
  const auto start = std::chrono::steady_clock::now();
  const int token = argmax(model->prefill(prompt.data(), s.prompt), f.vocab);
  f.prefill_tokens_per_s = s.prompt / seconds_since(start);
  f.decode_tokens_per_s = decode_rate(*model, token, s.decode, &f.decoded_ids);
  if (s.long_context > 0) {
    model->reset();
    const std::vector<int> context = tokens_of(s.long_context, f.vocab);
    model->prefill(context.data(), s.long_context);
    f.long_context = s.long_context;
    f.long_context_decode_tokens_per_s = decode_rate(*model, token, s.decode);
  }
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
  if (!settings.snapshot.empty()) {
    for (const bool int8 : settings.int8_paths) std::fputs(to_json(run_snapshot(settings, int8)).c_str(), stdout);
    return 0;
  }
  BenchReport report;
  // Idle while a model runs (its threads block after a short spin).
  ThreadPool pool(static_cast<unsigned>(settings.threads));
  report.threads = pool.size();
  report.memory_bandwidth_bytes_per_s = testing::triad_bandwidth(pool);
  const ProductKernels& kernels = product_kernels();
  report.int8_peak_multiply_adds_per_s = peak_rate(pool, kernels.int8_peak);
  report.int8_peak_instruction = kernels.int8_peak.instruction;
  report.float_peak_multiply_adds_per_s = peak_rate(pool, kernels.float_peak);
  report.float_peak_instruction = kernels.float_peak.instruction;
  for (const std::string& name : settings.models) {
    const BenchModel& shape = bench_model(name);
    testing::TempDir dir;
    testing::write_tiny_decoder(dir.path(), shape.spec);
    for (const bool int8 : settings.int8_paths) {
      // 4- and 8-bit codes in whole 32-code groups run on 8-bit inputs when
      // asked; everything else on floats.
      const bool on_int8 = int8 && (shape.spec.bits == 4 || shape.spec.bits == 8) && !shape.spec.mxfp4 &&
                           shape.spec.group_size % 32 == 0;
      ModelFigures f = run(shape, dir.path(), settings, int8, pool, on_int8 ? kernels.int8_peak : kernels.float_peak);
      f.bandwidth_fraction = f.achieved_bandwidth_bytes_per_s / report.memory_bandwidth_bytes_per_s;
      f.prefill_steady_peak_fraction = f.prefill_steady_multiply_adds_per_s / f.sustained_peak_multiply_adds_per_s;
      f.peak_instruction = on_int8 ? report.int8_peak_instruction : report.float_peak_instruction;
      f.prefill_peak_fraction = f.prefill_multiply_adds_per_s /
                                (on_int8 ? report.int8_peak_multiply_adds_per_s : report.float_peak_multiply_adds_per_s);
      report.models.push_back(std::move(f));
    }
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
