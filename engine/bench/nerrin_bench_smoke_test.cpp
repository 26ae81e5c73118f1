// Runs the nerrin-bench executable on its tiny model and checks that its JSON
// report holds every figure with a plausible value.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "engine/bench/bench_models.h"
#include "engine/core/json.h"
#include "engine/testing/temp_dir.h"

namespace nerrin {
namespace {

// What one run of the benchmark leaves for a test to check. The status stays -1 until the process
// is known to have exited by itself, so it cannot be mistaken for a real exit code, which lies in
// 0 to 255. The output holds standard output and standard error merged, which is why tests can
// look for both the JSON report and the refusal messages in it.
struct BenchRun {
  int status = -1;
  std::string output;
};

// Blocks until the benchmark ends. The arguments are pasted into a shell command unquoted, so
// spaces separate them and a path with spaces in it would be split.
BenchRun run_bench(const std::string& arguments) {
  const std::string command = std::string(NERRIN_BENCH_PATH) + " " + arguments + " 2>&1";
  BenchRun run;
  FILE* pipe = popen(command.c_str(), "r");
  // With no process started, the caller gets status -1 and empty output, which fails its first
  // check on the status.
  if (pipe == nullptr) return run;
  char buffer[4096];
  // Reads up to end of file before the pipe is closed, so that a long report cannot leave the
  // child stuck on a full pipe. The length is passed to append because the buffer has no
  // terminating zero.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = pclose(pipe);
  // pclose gives a wait status, not an exit code. A shell ended by a signal has no exit code and
  // is reported as -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Figures that vary with the machine are only bounded or recomputed from other figures of the same
// report, while counts that follow from the model's shape are compared exactly.
TEST(NerrinBenchSmokeTest, TinyModelReportsEveryFigure) {
  const BenchRun run = run_bench("--models tiny --prompt 8 --decode 4 --threads 2");
  // Stops the test here on failure, since the output of a failed run need not be JSON, and prints
  // that output as the explanation.
  ASSERT_EQ(run.status, 0) << run.output;
  const Json report = Json::parse(run.output);
  EXPECT_EQ(report.at("threads").as_int(), 2);
  const double bandwidth = report.at("memory_bandwidth_bytes_per_s").as_number();
  EXPECT_GT(bandwidth, 1e8);  // any machine moves more than 100 MB/s
  const double int8_peak = report.at("int8_peak_multiply_adds_per_s").as_number();
  const double float_peak = report.at("float_peak_multiply_adds_per_s").as_number();
  EXPECT_GT(int8_peak, 1e8);
  EXPECT_GT(float_peak, 1e8);
  // Both input forms, float first.
  ASSERT_EQ(report.at("models").as_array().size(), 2u);
  // The size check above must come first, as it makes this index valid. The float entry at index 0
  // is checked after the loop.
  EXPECT_EQ(report.at("models").as_array()[1].at("inputs").as_string(), "int8");
  for (const Json& m : report.at("models").as_array()) {
    EXPECT_EQ(m.at("name").as_string(), "tiny");
    EXPECT_EQ(m.at("prompt_tokens").as_int(), 8);
    EXPECT_EQ(m.at("decode_tokens").as_int(), 4);
    const double weights = m.at("weight_bytes").as_number();
    EXPECT_GT(weights, 0);
    EXPECT_GT(m.at("prefill_tokens_per_s").as_number(), 0);
    const double per_second = m.at("decode_tokens_per_s").as_number();
    EXPECT_GT(per_second, 0);
    // A decoded token reads at least the layer weights; the embedding table is
    // tied to the head, which is read whole.
    const double bytes = m.at("bytes_per_token").as_number();
    EXPECT_GE(bytes, weights);
    EXPECT_LT(bytes, 4 * weights);
    // The tolerance is relative, one part in a million of the product, because the rate can differ
    // by orders of magnitude between machines.
    EXPECT_NEAR(m.at("achieved_bandwidth_bytes_per_s").as_number(), bytes * per_second, 1e-6 * bytes * per_second);
    // A ratio, so a fixed tolerance will do. The report must print its numbers with enough digits
    // for the quotient taken here to agree to 1e-9.
    EXPECT_NEAR(m.at("bandwidth_fraction").as_number(), bytes * per_second / bandwidth, 1e-9);
    double section_bytes = 0;
    for (const Json& s : m.at("sections").as_array()) {
      EXPECT_FALSE(s.at("name").as_string().empty());
      EXPECT_GE(s.at("seconds_per_token").as_number(), 0);
      section_bytes += s.at("bytes_per_token").as_number();
    }
    // The sections must account for all bytes of a token: one left out or counted twice shows up
    // here.
    EXPECT_NEAR(section_bytes, bytes, 1e-6 * bytes);
    // The tiny shape: 2 layers of 64 x 64 (q, o), 2 x 64 x 32 (k, v) and
    // 3 x 64 x 128 (MLP) for 8 tokens, then the 512 x 64 head once.
    const double adds = (2 * 64 * 64 + 2 * 64 * 32 + 3 * 64 * 128) * 2.0 * 8 + 512 * 64;
    // The sum is 8192 + 4096 + 24576 = 36864 per layer and token, times 2 layers and 8 tokens is
    // 589824, plus 32768 for the head makes 622592. Doubles hold such whole numbers exactly, so
    // plain equality works. A change to the tiny shape or to the prompt length of 8 must be
    // carried into this formula.
    EXPECT_EQ(m.at("prefill_multiply_adds").as_number(), adds);
    const double rate = m.at("prefill_multiply_adds_per_s").as_number();
    // Tokens per second over 8 is prompts per second: at 80 tokens/s, 10 prompts/s give 6225920
    // multiply-adds per second.
    EXPECT_NEAR(rate, adds * m.at("prefill_tokens_per_s").as_number() / 8, 1e-6 * rate);
    // Its 4-bit groups of 32 take 8-bit inputs on the int8 run only.
    const bool int8 = m.at("inputs").as_string() == "int8";
    EXPECT_EQ(m.at("peak_instruction").as_string(),
              report.at(int8 ? "int8_peak_instruction" : "float_peak_instruction").as_string());
    EXPECT_NEAR(m.at("prefill_peak_fraction").as_number(), rate / (int8 ? int8_peak : float_peak), 1e-9);
    // The steady state is the fastest prefill, the first one included, over
    // the loop held as long as one.
    const double steady = m.at("prefill_steady_tokens_per_s").as_number();
    EXPECT_GE(steady, m.at("prefill_tokens_per_s").as_number());
    const double steady_rate = m.at("prefill_steady_multiply_adds_per_s").as_number();
    EXPECT_NEAR(steady_rate, adds * steady / 8, 1e-6 * steady_rate);
    const double sustained = m.at("sustained_peak_multiply_adds_per_s").as_number();
    EXPECT_GT(sustained, 1e8);
    // Measured against the model entry's own sustained peak, not against the report-wide peaks
    // used for the first prefill's fraction.
    EXPECT_NEAR(m.at("prefill_steady_peak_fraction").as_number(), steady_rate / sustained, 1e-9);
    const std::vector<Json>& steps = m.at("prefill_sections").as_array();
    EXPECT_FALSE(steps.empty());
    for (const Json& s : steps) {
      EXPECT_FALSE(s.at("name").as_string().empty());
      EXPECT_GE(s.at("seconds_per_token").as_number(), 0);
    }
  }
  EXPECT_EQ(report.at("models").as_array()[0].at("inputs").as_string(), "float");
}

TEST(NerrinBenchSmokeTest, OptionalRunsReportTheirFiguresOrNull) {
  const BenchRun plain = run_bench("--models tiny --prompt 4 --decode 2 --threads 1 --decode-int8 0");
  ASSERT_EQ(plain.status, 0) << plain.output;
  const Json plain_report = Json::parse(plain.output);
  const Json& p = plain_report.at("models").as_array()[0];
  // None of the options behind these figures was given. A missing key and an explicit null both
  // pass, hence find, whose result can be tested for null.
  for (const char* name : {"busy_core_decode_tokens_per_s", "long_context_slowdown", "load_allocated_bytes"}) {
    const Json* figure = p.find(name);
    EXPECT_TRUE(figure == nullptr || figure->kind == Json::Kind::Null) << name;
  }
  EXPECT_NEAR(p.at("prefill_over_decode").as_number(),
              p.at("prefill_tokens_per_s").as_number() / p.at("decode_tokens_per_s").as_number(), 1e-6);

  // Turns on all the optional runs at once. Naming one input form with --decode-int8 also leaves a
  // single model entry instead of two.
  const BenchRun run =
      run_bench("--models tiny --prompt 4 --decode 2 --threads 2 --kv-cache f16 --busy-core 1 --long-context 40 "
                "--load-context 2048 --decode-int8 1");
  ASSERT_EQ(run.status, 0) << run.output;
  const Json report = Json::parse(run.output);
  ASSERT_EQ(report.at("models").as_array().size(), 1u);
  const Json& m = report.at("models").as_array()[0];
  EXPECT_EQ(m.at("inputs").as_string(), "int8");
  const double decode = m.at("decode_tokens_per_s").as_number();
  EXPECT_GT(m.at("busy_core_decode_tokens_per_s").as_number(), 0);
  // Busy over quiet: 80 tokens/s beside 100 quiet gives 0.8.
  EXPECT_NEAR(m.at("busy_core_fraction").as_number(), m.at("busy_core_decode_tokens_per_s").as_number() / decode, 1e-6);
  EXPECT_EQ(m.at("long_context").as_int(), 40);
  // The other way up from the busy-core fraction: 100 tokens/s quiet and 80 at the long context
  // give 1.25, so larger means slower.
  EXPECT_NEAR(m.at("long_context_slowdown").as_number(), decode / m.at("long_context_decode_tokens_per_s").as_number(),
              1e-6);
  EXPECT_EQ(m.at("load_context").as_int(), 2048);
  // The tiny model: 2 layers x 2 KV heads x 16 numbers, keys and values.
  EXPECT_EQ(m.at("full_f32_cache_bytes").as_number(), 2.0 * 4 * 2 * 2 * 16 * 2048);
  EXPECT_GE(m.at("load_allocated_bytes").as_number(), 0);

  // Refused options exit with status 2, and the message must name the accepted values.
  const BenchRun bad = run_bench("--kv-cache f8");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("--kv-cache takes auto, f16 or f32"), std::string::npos) << bad.output;
  const BenchRun bad_int8 = run_bench("--decode-int8 yes");
  EXPECT_EQ(bad_int8.status, 2);
  EXPECT_NE(bad_int8.output.find("--decode-int8 takes 0 or 1"), std::string::npos) << bad_int8.output;
}

// A checkpoint folder as published (here the tiny shape with dense bf16
// weights): one JSON line per input form, the same greedy tokens on any
// number of threads.
TEST(NerrinBenchSmokeTest, SnapshotFolderReportsThePeerProtocolFigures) {
  testing::TempDir dir;
  // A copy, so the changes below leave the benchmark's own tiny model alone.
  testing::TinyDecoderSpec spec = bench::bench_model("tiny").spec;
  spec.bits = 0;
  spec.dense_dtype = DType::BF16;
  testing::write_tiny_decoder(dir.path(), spec);
  std::vector<int> first_ids;
  for (const int threads : {1, 2}) {
    const BenchRun run = run_bench("--snapshot " + dir.path() + " --prompt 8 --decode 5 --kv-cache f16 --threads " +
                                   std::to_string(threads));
    ASSERT_EQ(run.status, 0) << run.output;
    // The first newline must also be the last character, so a second line or stray text after the
    // report fails.
    ASSERT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line: " << run.output;
    const Json f = Json::parse(run.output);
    EXPECT_EQ(f.at("engine").as_string(), "nerrin");
    EXPECT_EQ(f.at("snapshot").as_string(), dir.path());
    EXPECT_EQ(f.at("architecture").as_string(), "llama");
    EXPECT_EQ(f.at("inputs").as_string(), "float");
    EXPECT_EQ(f.at("kv").as_string(), "f16");
    EXPECT_EQ(f.at("threads").as_int(), threads);
    EXPECT_EQ(f.at("vocab").as_int(), spec.vocab_size);
    EXPECT_GT(f.at("weight_bytes").as_number(), 0);
    EXPECT_EQ(f.at("prompt_tokens").as_int(), 8);
    EXPECT_EQ(f.at("decode_tokens").as_int(), 5);
    EXPECT_GT(f.at("prefill_tokens_per_s").as_number(), 0);
    EXPECT_GT(f.at("decode_tokens_per_s").as_number(), 0);
    EXPECT_EQ(f.at("long_context").as_int(), 0);
    EXPECT_EQ(f.at("long_context_decode_tokens_per_s").kind, Json::Kind::Null);
    std::vector<int> ids;
    for (const Json& id : f.at("decoded_ids").as_array()) ids.push_back(static_cast<int>(id.as_int()));
    ASSERT_EQ(ids.size(), 5u);
    for (const int id : ids) EXPECT_TRUE(id >= 0 && id < spec.vocab_size) << id;
    // The one-thread pass sets the reference and the two-thread pass is compared with it. Empty
    // reliably means the first pass, since five ids were asserted just above.
    if (first_ids.empty()) first_ids = ids;
    else EXPECT_EQ(ids, first_ids);
  }
  // Here --service-defaults switches the same folder to int8 inputs, and --long-context fills the
  // figure that was null above.
  const BenchRun both = run_bench("--snapshot " + dir.path() + " --prompt 4 --decode 2 --long-context 16 "
                                  "--service-defaults 1");
  ASSERT_EQ(both.status, 0) << both.output;
  const Json fast = Json::parse(both.output);
  EXPECT_EQ(fast.at("inputs").as_string(), "int8");
  EXPECT_EQ(fast.at("long_context").as_int(), 16);
  EXPECT_GT(fast.at("long_context_decode_tokens_per_s").as_number(), 0);

  const BenchRun missing = run_bench("--snapshot " + dir.path() + "/absent");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.output.find("--snapshot needs a folder with a config.json"), std::string::npos) << missing.output;
}

// Every co-tenant load gives one entry per repeat, in order, with the same
// tokens as the quiet decode; the loops end with the run.
TEST(NerrinBenchSmokeTest, CoTenantEntriesSetDecodeBesideLoopsAgainstQuiet) {
  const BenchRun run = run_bench("--models tiny --prompt 8 --decode 6 --threads 2 --decode-int8 1 --co-tenant 1 "
                                 "--co-tenant-faint 2 --busy-core 1 --co-tenant-repeats 2");
  ASSERT_EQ(run.status, 0) << run.output;
  const Json report = Json::parse(run.output);
  const Json& entries = report.at("models").as_array().at(0).at("co_tenant");
  const char* const loads[] = {"1 loops in a session of their own at autogroup nice 0 above the benchmark's",
                               "2 loops in the benchmark's session at nice 19", "busy core"};
  // Three loads times two repeats. An assertion, because the loop below indexes all six.
  ASSERT_EQ(entries.as_array().size(), 6u) << run.output;
  for (std::size_t i = 0; i < 6; ++i) {
    const Json& e = entries.as_array()[i];
    // rfind from position 0 is a starts-with test, so a load's text may go on after the prefix.
    // Entries 0 to 2 are the first repeat and 3 to 5 the second: entry 4 must be load 1.
    EXPECT_EQ(e.at("load").as_string().rfind(loads[i % 3], 0), 0u) << e.at("load").as_string();
    const double quiet = e.at("quiet_decode_tokens_per_s").as_number(), beside = e.at("beside_decode_tokens_per_s").as_number();
    EXPECT_GT(quiet, 0);
    EXPECT_GT(beside, 0);
    EXPECT_NEAR(e.at("fraction").as_number(), beside / quiet, 1e-9 * beside / quiet);
    EXPECT_TRUE(e.at("same_tokens").as_bool());
    EXPECT_GT(e.at("jobs_per_token").as_number(), 0);
    // Zero is allowed here and for the blocked waits, as a decode may never be held up.
    EXPECT_GE(e.at("beside_held_up_ms_per_token").as_number(), 0);
    EXPECT_GE(e.at("beside_blocked_waits_per_token").as_number(), 0);
  }

  // The list is checked value by value: 0 is fine, but 20 is one past the highest nice value.
  const BenchRun bad_nice = run_bench("--models tiny --co-tenant 1 --co-tenant-nice 0,20");
  EXPECT_EQ(bad_nice.status, 2);
  EXPECT_NE(bad_nice.output.find("--co-tenant-nice takes nice values from -20 to 19"), std::string::npos)
      << bad_nice.output;
}

// Bad values are refused with status 2 and a message that tells the user what would be accepted.
TEST(NerrinBenchSmokeTest, RefusesUnknownOptionsAndModels) {
  const BenchRun unknown = run_bench("--models huge");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("unknown model \"huge\" (choose from tiny, small, medium)"), std::string::npos)
      << unknown.output;
  const BenchRun bad_count = run_bench("--decode 0");
  EXPECT_EQ(bad_count.status, 2);
  EXPECT_NE(bad_count.output.find("--decode needs a whole number from 1"), std::string::npos) << bad_count.output;
}

}  // namespace
}  // namespace nerrin
