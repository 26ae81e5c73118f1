// Aggregate decode speed of four rows of one batch against one row alone, in
// the same run, on synthetic 4-bit models written at start-up (the bench
// shapes named on the command line; small and medium by default).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "compute-service/LanguageModel/batch_row_decoder.h"
#include "compute-service/LanguageModel/engine_runtime.h"
#include "compute-service/LanguageModel/scripted_runtime.h"
#include "engine/bench/bench_models.h"
#include "engine/service/service_test_support.h"
#include "engine/testing/temp_dir.h"
#include "platform/exec/clock.h"

namespace tolvane::lm {
namespace {

constexpr std::int64_t kTokensPerRow = 64;

// Tokens per second of `count` rows decoding together.
double tokensPerSecond(EngineModel& model, int count) {
  FairStepLock lock;
  BatchRowCounter live;
  std::vector<BatchRow> rows(static_cast<std::size_t>(count));
  for (BatchRow& row : rows) row.iterator = model.makeIterator(model.prepare({{"user", "Tell me a story"}}), {}, kTokensPerRow);
  for (int i = 0; i < count; ++i) live.increment();
  std::vector<std::int64_t> tokens(rows.size());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    threads.emplace_back([&, i] {
      // No stop ids: every row runs to the token limit on random weights.
      tokens[i] = decodeBatchRow(RowDecodeRequest{rows[i], model.tokenizer(), model.configuration(), {},
                                                  std::make_unique<testing::PassThroughToolCalls>(), {}, lock, live,
                                                  *exec::systemClock(), {}, {}})
                      .completionTokens;
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::int64_t total = 0;
  for (const std::int64_t n : tokens) total += n;
  return static_cast<double>(total) / seconds;
}

}  // namespace
}  // namespace tolvane::lm

int main(int argc, char** argv) {
  // The shapes to run (default: small and medium); one line each.
  std::vector<std::string> shapes;
  for (int i = 1; i < argc; ++i) shapes.emplace_back(argv[i]);
  if (shapes.empty()) shapes = {"small", "medium"};
  for (const std::string& shape : shapes) {
    nerrin::testing::TempDir dir;
    nerrin::testing::TinyDecoderSpec spec = nerrin::bench::bench_model(shape).spec;
    nerrin::testing::write_tiny_decoder(dir.path(), spec);
    nerrin::service_test::write_chat_files(dir.path());
    auto model = tolvane::lm::EngineModel::load(dir.path(), {.maxRows = 4});
    tolvane::lm::tokensPerSecond(*model, 1);  // warm-up
    // Interleaved rounds, best of each: on a shared machine the best round is
    // the one least slowed by other work, for both sides alike.
    double one = 0, four = 0;
    for (int round = 0; round < 3; ++round) {
      one = std::max(one, tolvane::lm::tokensPerSecond(*model, 1));
      four = std::max(four, tolvane::lm::tokensPerSecond(*model, 4));
    }
    std::printf("{\"model\":\"%s\",\"bits\":%d,\"one_row_tokens_per_s\":%.1f,\"four_rows_tokens_per_s\":%.1f,"
                "\"ratio\":%.2f,\"passes\":%lld}\n",
                shape.c_str(), spec.bits, one, four, four / one, static_cast<long long>(model->decodePasses()));
    std::fflush(stdout);
  }
  return 0;
}
