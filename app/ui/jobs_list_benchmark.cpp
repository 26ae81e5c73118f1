// The jobs list at ten thousand entries: how long the list takes to build
// (rows handed to the model, laid out and drawn once) and how long one page
// step of scrolling takes to draw, each against the 50 ms a step may take.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <random>

#include "app/ui/job_row_delegate.h"
#include "app/ui/jobs_list_model.h"
#include "app/ui/theme.h"

namespace {

using namespace tolvane;
constexpr double kBoundMs = 50;
constexpr int kJobs = 10000;

QApplication& app() {
  static int argc = 1;
  static char name[] = "bench_jobs_list";
  static char* argv[] = {name, nullptr};
  static QApplication* made = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* created = new QApplication(argc, argv);
    ui::loadFonts();
    ui::applyTheme(*created);
    return created;
  }();
  return *made;
}

// A history like the provider's: mostly completed jobs with run times, some
// failures with reasons of every length, a few unpaid ones, newest first.
std::vector<JobRecord> history(Instant now) {
  std::mt19937 random(7);
  const char* types[] = {"mlx_llm", "cpu_bench", "llama_embed", "whisper_ane", "some_new_kind"};
  std::vector<JobRecord> rows;
  rows.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    const Instant started = now.advancedBy(std::chrono::seconds(-30 * i - 20));
    const std::string type = types[random() % 5];
    if (random() % 6 == 0) {
      rows.push_back(JobRecord::failed(type, started, started.advancedBy(std::chrono::seconds(3)),
                                       std::string("Model load failed: ") + std::string(random() % 200, 'x')));
    } else {
      rows.push_back(JobRecord::completed(type, type + ":xpc_no_network", started,
                                          started.advancedBy(std::chrono::seconds(10)), (random() % 4000) / 10.0,
                                          random() % 10 == 0));
    }
  }
  return rows;
}

void report(benchmark::State& state, double totalMs, const char* name) {
  const double each = totalMs / static_cast<double>(state.iterations());
  state.counters[name] = each;
  state.counters["of_50ms_bound"] = each / kBoundMs;
}

// Lets the list lay out its remaining batches, one event-loop turn at a time;
// answers the longest turn in milliseconds (the longest the window stalls).
double finishLayout(ui::JobsListView& view, int contentHeight) {
  double longest = 0;
  for (int i = 0; i < 1000 && view.verticalScrollBar()->maximum() + view.viewport()->height() < contentHeight; ++i) {
    const auto start = std::chrono::steady_clock::now();
    QCoreApplication::processEvents();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return longest;
}

void BM_BuildTenThousandJobs(benchmark::State& state) {
  app();
  const Instant now = Instant::fromWallTime(std::chrono::system_clock::now());
  const std::vector<JobRecord> rows = history(now);
  double totalMs = 0;
  double longestTurn = 0;
  for (auto _ : state) {
    ui::JobsListModel model;
    ui::JobsListView view(nullptr);
    view.setModel(&model);
    view.resize(1000, 640);
    view.show();
    QCoreApplication::processEvents();
    // From the rows handed over to the first page drawn.
    const auto start = std::chrono::steady_clock::now();
    model.setRows(rows, now);
    QCoreApplication::processEvents();
    view.viewport()->repaint();
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    longestTurn = std::max(longestTurn, finishLayout(view, view.contentHeight()));
    state.ResumeTiming();
  }
  state.counters["longest_layout_turn_ms"] = longestTurn;
  report(state, totalMs, "ms_to_first_page");
}
BENCHMARK(BM_BuildTenThousandJobs)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScrollOnePageStep(benchmark::State& state) {
  app();
  const Instant now = Instant::fromWallTime(std::chrono::system_clock::now());
  ui::JobsListModel model;
  ui::JobsListView view(nullptr);
  view.setModel(&model);
  view.resize(1000, 640);
  view.show();
  model.setRows(history(now), now);
  const int content = view.contentHeight();
  finishLayout(view, content);
  view.viewport()->repaint();
  QScrollBar* bar = view.verticalScrollBar();
  double totalMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bar->setValue(bar->value() + bar->pageStep() > bar->maximum() ? 0 : bar->value() + bar->pageStep());
    view.viewport()->repaint();
    totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["rows"] = model.rowCount();
  state.counters["all_laid_out"] = bar->maximum() + view.viewport()->height() >= content ? 1 : 0;
  report(state, totalMs, "ms_per_page_step");
}
BENCHMARK(BM_ScrollOnePageStep)->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
