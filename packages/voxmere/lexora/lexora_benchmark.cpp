// Loading the generated lexicon and converting a 4 KB English text, each
// beside two baselines on the same bytes in the same run: nlohmann's parser
// (a DOM of the lexicon files; the text as one JSON string) and a plain ICU
// word-break pass. Ratios above 1 mean faster than the baseline.
#include "packages/voxmere/lexora/g2p.h"
#include "packages/voxmere/lexora/lexicon_test_support.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using namespace tolvane::voxmere::lexora;

// Returns the mean time of one call over all rounds, so rounds must be above zero. The steady
// clock keeps adjustments of the system time out of the result.
template <class Fn>
double secondsPer(Fn fn, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / rounds;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The second field of statm counts resident pages, so it is multiplied by the page size: 2560
// pages of 4096 bytes are 10 MiB.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Counts boundaries, not words, and includes the one at offset 0: "ab cd" has boundaries at 0, 2,
// 3 and 5 and gives 4. The UText refers to the caller's bytes, so text has to stay alive during
// the pass.
std::size_t icuWordBreaks(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getEnglish(), status));
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  it->setText(ut, status);
  std::size_t n = 0;
  for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) ++n;
  it.reset();
  utext_close(ut);
  return n;
}

// Yields exactly 4096 bytes: whole copies while they fit, then a prefix of one more. The sentences
// are plain ASCII, so the cut cannot split a character.
std::string englishText() {
  const std::string sentences =
      "The committee met on Tuesday, March 3rd, to record its decision on the $4.5 million budget. "
      "Dr. Smith said they'd used nearly 75% of last year's funds by the 21st of June. "
      "Running late again, she read the well-known report twice before the 10:30 meeting in New York. "
      "Don't worry: the 1990s were different, and NASA's engineers weren't as careful as you'd think! ";
  std::string text;
  while (text.size() + sentences.size() <= 4096) text += sentences;
  text += sentences.substr(0, 4096 - text.size());
  return text;
}

void BM_LexiconLoad(benchmark::State& state) {
  auto dir = tolvane::voxmere::lexora::testing::generatedBundleDir();
  if (dir.empty()) {
    state.SkipWithError("no generated lexicon bundle next to this executable");
    return;
  }
  const ResourceBundle bundle(dir);
  // The joined bytes serve the ICU pass and the file size. The parser needs the two files apart,
  // because two JSON objects in a row are not one document.
  const std::string bytes = readAll(dir / "us_gold.json") + "\n" + readAll(dir / "us_silver.json");
  const std::string gold = readAll(dir / "us_gold.json");
  const std::string silver = readAll(dir / "us_silver.json");
  for (auto _ : state) benchmark::DoNotOptimize(Lexicon(false, bundle));
  // The counters use their own timing instead of the loop above, so that the load and both
  // baselines are measured in the same way over three rounds.
  const double load = secondsPer([&] { benchmark::DoNotOptimize(Lexicon(false, bundle)); }, 3);
  const double dom = secondsPer(
      [&] {
        benchmark::DoNotOptimize(nlohmann::json::parse(gold));
        benchmark::DoNotOptimize(nlohmann::json::parse(silver));
      },
      3);
  const double icu = secondsPer([&] { benchmark::DoNotOptimize(icuWordBreaks(bytes)); }, 3);

  // Hands free heap pages back to the system first. Pages left resident by the earlier loads could
  // otherwise be reused by the next object, and its growth would look too small.
  malloc_trim(0);
  double before = residentMiB();
  double lexiconMiB = 0;
  {
    Lexicon held(false, bundle);
    // Must be read while the lexicon is still alive; the inner scope then frees it before the DOM
    // is measured.
    lexiconMiB = residentMiB() - before;
  }
  malloc_trim(0);
  before = residentMiB();
  double domMiB = 0;
  {
    auto a = nlohmann::json::parse(gold);
    auto b = nlohmann::json::parse(silver);
    domMiB = residentMiB() - before;
  }
  state.counters["load_ms"] = load * 1e3;
  // The baseline's time is on top: a DOM parse of 300 ms against a load of 100 ms gives 3.
  state.counters["vs_nlohmann_dom"] = dom / load;
  state.counters["vs_icu_wordbreak"] = icu / load;
  state.counters["rss_lexicon_MiB"] = lexiconMiB;
  state.counters["rss_nlohmann_dom_MiB"] = domMiB;
  state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LexiconLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Convert4KB(benchmark::State& state) {
  auto dir = tolvane::voxmere::lexora::testing::generatedBundleDir();
  if (dir.empty()) {
    state.SkipWithError("no generated lexicon bundle next to this executable");
    return;
  }
  // Built before the timed loop, so loading the lexicon does not count as conversion time.
  const G2P g2p(std::nullopt, false, "<unk>", ResourceBundle(dir));
  const std::string text = englishText();
  // Quotes and escapes the text so that it parses as a single JSON string.
  const std::string asJson = nlohmann::json(text).dump();
  for (auto _ : state) benchmark::DoNotOptimize(g2p(text));
  const double convert = secondsPer([&] { benchmark::DoNotOptimize(g2p(text)); }, 20);
  // The baselines run 200 rounds and the conversion 20; the ratios still hold because each figure
  // is a mean per call.
  const double parse = secondsPer([&] { benchmark::DoNotOptimize(nlohmann::json::parse(asJson)); }, 200);
  const double icu = secondsPer([&] { benchmark::DoNotOptimize(icuWordBreaks(text)); }, 200);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["convert_ms"] = convert * 1e3;
  state.counters["vs_nlohmann_string"] = parse / convert;
  state.counters["vs_icu_wordbreak"] = icu / convert;
}
BENCHMARK(BM_Convert4KB)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
