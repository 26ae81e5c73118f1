// bench_embedding --model=DIR: one job's batch of 29 texts (the table of
// test-support/reference/bench_embeddings.py, which times sentence-transformers
// on the same texts) embedded by a published checkpoint, e.g.
// sentence-transformers/all-MiniLM-L6-v2 from the model cache. Run it under
// `taskset -c 0-1` and `taskset -c 0-5`: the array library takes the cores the
// process is given. scripts/bench-embedding.sh runs both side by side.
#include <benchmark/benchmark.h>

#include <string>

#include "compute-service/ArrayLibrary/text_embedding_model.h"

namespace tolvane::array {
namespace {

std::string modelFolder;

std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (int i = 0; i < 29; ++i) {
    std::string text = "Sentence " + std::to_string(i) + " of the batch:";
    for (int w = 0; w < 4 + (i * 7) % 40; ++w) text += " word" + std::to_string((i * 31 + w) % 97);
    out.push_back(text + ".");
  }
  return out;
}

// 232 tokens in one text: a batch of one runs as one group of rows.
std::string oneLongText() {
  std::string text;
  for (int w = 0; w < 100; ++w) text += " word" + std::to_string(w);
  return text;
}

void embedEach(benchmark::State& state, const std::vector<std::string>& batch) {
  if (modelFolder.empty()) {
    state.SkipWithError("needs --model=DIR");
    return;
  }
  const auto model = TextEmbeddingModel::load(modelFolder);
  model->embed(batch, EmbeddingPooling::meanNormalized);  // warm-up
  for (auto _ : state) benchmark::DoNotOptimize(model->embed(batch, EmbeddingPooling::meanNormalized));
}

void Embed29(benchmark::State& state) { embedEach(state, texts()); }
BENCHMARK(Embed29)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void EmbedOneLong(benchmark::State& state) { embedEach(state, {oneLongText()}); }
BENCHMARK(EmbedOneLong)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tolvane::array

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--model=", 0) == 0) tolvane::array::modelFolder = arg.substr(8);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
