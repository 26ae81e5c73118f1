// Training rows per second of the worker (CSV file in, model file out: the
// table read and typed, the split, the forest, the accuracies, the JSON
// model written) against XGBoost called directly on the same training rows
// with the same parameters (its own CSV reader on a numeric copy of the
// rows, the forest, the JSON model in memory), measured in the same run.
// "vs_xgboost" is the worker's rate over XGBoost's; run with
// OMP_WAIT_POLICY=passive on a shared machine, as the service does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>

#include <xgboost/c_api.h>

#include "compute-service/TabularTraining/tabular_test_support.h"
#include "compute-service/TabularTraining/tabular_train_worker.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::tabular {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kNoiseColumns = 16;

void check(int status) {
  if (status != 0) throw std::runtime_error(XGBGetLastError());
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Fixture {
  ::tolvane::testing::TempDir dir{"tabular-bench"};
  fs::path csv = dir / "table.csv";
  fs::path numeric = dir / "training-rows.csv";
  std::size_t trainingRows = 0;

  Fixture() {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    fs::create_directories(ComputeServicePrivateScratch::directory());
    const testing::GeneratedTable table = testing::generateTable(kRows, 11, kNoiseColumns);
    std::ofstream(csv, std::ios::binary) << table.csv;
    // The same training rows for XGBoost's reader: the class index first,
    // then the features in table order, the colour as its code; no header.
    std::vector<bool> heldOut(kRows, false);
    for (const std::size_t i : testing::heldOutRows(kRows)) heldOut[i] = true;
    const std::map<std::string, int> classes = {{"blue", 0}, {"high", 1}, {"low", 2}};
    std::map<std::string, int> colors;
    std::ofstream out(numeric, std::ios::binary);
    std::size_t line = 0;
    std::size_t from = table.csv.find('\n') + 1;
    for (std::size_t i = 0; i < kRows; ++i) {
      const std::size_t end = table.csv.find('\n', from);
      const std::string text = table.csv.substr(from, end - from);
      from = end + 1;
      const testing::Row& row = table.rows[i];
      const int color = colors.emplace(row.color, static_cast<int>(colors.size())).first->second;
      if (heldOut[i]) continue;
      // x1,color,label,x2,noise,value,n...: keep the text of every number.
      const std::size_t c1 = text.find(','), c2 = text.find(',', c1 + 1), c3 = text.find(',', c2 + 1);
      out << classes.at(row.label) << ',' << text.substr(0, c1) << ',' << color << text.substr(c3) << '\n';
      ++line;
    }
    trainingRows = line;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double workerSeconds(const Fixture& f) {
  const XPCCreateMLTrainRequest request{"bench", "label", "classify", 100'000};
  const auto start = std::chrono::steady_clock::now();
  const auto result = SystemCreateMLTrainWorker::execute(request, f.csv, *exec::systemClock());
  const double elapsed = seconds(std::chrono::steady_clock::now() - start);
  fs::remove(result.modelURL);
  return elapsed;
}

double xgboostSeconds(const Fixture& f) {
  const auto start = std::chrono::steady_clock::now();
  DMatrixHandle matrix = nullptr;
  check(XGDMatrixCreateFromFile((f.numeric.string() + "?format=csv&label_column=0").c_str(), 1, &matrix));
  std::vector<const char*> types(5 + kNoiseColumns, "q");
  types[1] = "c";
  check(XGDMatrixSetStrFeatureInfo(matrix, "feature_type", types.data(), types.size()));
  BoosterHandle booster = nullptr;
  check(XGBoosterCreate(&matrix, 1, &booster));
  for (const auto& [name, value] : forestParameters(TaskKind::classify, 3))
    check(XGBoosterSetParam(booster, name.c_str(), value.c_str()));
  check(XGBoosterUpdateOneIter(booster, 0, matrix));
  bst_ulong length = 0;
  const char* bytes = nullptr;
  check(XGBoosterSaveModelToBuffer(booster, R"({"format": "json"})", &length, &bytes));
  benchmark::DoNotOptimize(bytes);
  const double elapsed = seconds(std::chrono::steady_clock::now() - start);
  XGBoosterFree(booster);
  XGDMatrixFree(matrix);
  return elapsed;
}

void TrainingRowsPerSecond(benchmark::State& state) {
  Fixture& f = fixture();
  double worker = 0, direct = 0;
  for (auto _ : state) {
    const double w = workerSeconds(f);
    direct += xgboostSeconds(f);
    worker += w;
    state.SetIterationTime(w);
  }
  const auto rows = static_cast<double>(f.trainingRows);
  state.counters["training_rows"] = rows;
  state.counters["worker_rows_per_s"] = rows * static_cast<double>(state.iterations()) / worker;
  state.counters["xgboost_rows_per_s"] = rows * static_cast<double>(state.iterations()) / direct;
  state.counters["vs_xgboost"] = direct / worker;
}
BENCHMARK(TrainingRowsPerSecond)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tolvane::tabular

BENCHMARK_MAIN();
