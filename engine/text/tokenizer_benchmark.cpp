// Tokenizer and split-pattern speed. Each benchmark also copies the same
// bytes with memcpy in the same run and reports its throughput as a fraction
// of that ("vs_memcpy"), so results compare across machines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/core/json.h"
#include "engine/text/byte_level.h"
#include "engine/text/tokenizer.h"
#include "engine/text/tokenizer_test_support.h"
#include "engine/text/unicode.h"

namespace nerrin {
namespace {

// Digits, apostrophes, commas and brackets sit among the plain words, so the generated prose gives
// a split pattern more to find than runs of letters.
constexpr const char* kWords[] = {
    "the",      "of",     "and",     "to",       "in",       "is",        "that",     "for",     "it",
    "as",       "with",   "was",     "on",       "be",       "by",       "this",      "are",      "from",
    "at",       "or",     "an",      "which",    "have",     "not",      "they",      "their",    "one",
    "model",    "tokens", "text",    "encoding", "machine",  "provider", "network",   "compute",  "research",
    "language", "world",  "people",  "history",  "between",  "government", "because", "through",  "during",
    "however",  "without", "example", "different", "important", "information", "development", "several",
    "language's", "2024",  "1,000",   "(see",     "below)",   "e.g.",     "U.S.",      "don't",    "it's",
};

// About size bytes of English-like prose with punctuation and line breaks.
std::string english_text(std::size_t size) {
  // The seed is fixed, so a given size yields the same text on each run. Since size only decides
  // when the loop stops, a shorter text is also a prefix of a longer one.
  std::mt19937 random(7);
  std::string text;
  // The last round can pass size by at most 14 bytes (a space, a word and its closing characters),
  // so the spare 64 avoids a reallocation.
  text.reserve(size + 64);
  std::size_t sentence = 0;
  while (text.size() < size) {
    const char* word = kWords[random() % (sizeof kWords / sizeof kWords[0])];
    if (sentence == 0 && !text.empty()) text += ' ';
    if (sentence > 0) text += ' ';
    text += word;
    // The limit is drawn anew after each word, so a sentence has 7 to 18 words: 7 > 6 + 0 can
    // already end it, and 18 > 6 + 11 holds even for the largest draw.
    if (++sentence > 6 + random() % 12) {
      text += random() % 5 == 0 ? ".\n\n" : ".";
      sentence = 0;
    }
  }
  return text;
}

// memcpy throughput in bytes per second over a buffer of size bytes.
double memcpy_bytes_per_second(std::size_t size) {
  std::vector<char> from(size, 'x');
  std::vector<char> to(size);
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  std::chrono::duration<double> elapsed{};
  // At least one copy is made, so rounds is never zero, and repeating for 0.05 s evens out the
  // timing of a single short copy.
  do {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    ++rounds;
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed.count() < 0.05);
  return static_cast<double>(size) * rounds / elapsed.count();
}

// Callers pass the wall time measured around their own loop. The memcpy baseline runs in here,
// after that loop has ended, so it adds nothing to the measured time.
void report(benchmark::State& state, std::size_t bytes_per_iteration, double seconds_per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
  const double throughput = static_cast<double>(bytes_per_iteration) / seconds_per_iteration;
  state.counters["MB_per_s"] = throughput / 1e6;
  state.counters["vs_memcpy"] = throughput / memcpy_bytes_per_second(bytes_per_iteration);
}

void BM_TokenizerEncodeEnglish50kMerges(benchmark::State& state) {
  const std::string text = english_text(1 << 20);
  // The fixture gets 4 MiB from the same generator, so the 1 MiB to encode is a prefix of it. Both
  // are built before the clock starts.
  const Tokenizer tokenizer =
      tokenizer_test::from_text(tokenizer_test::byte_level_bpe_json_covering(english_text(4 << 20), 50000));
  std::size_t ids = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::vector<int> encoded = tokenizer.encode(text, false);
    ids = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  report(state, text.size(), elapsed.count() / static_cast<double>(state.iterations()));
  state.counters["bytes_per_token"] = static_cast<double>(text.size()) / static_cast<double>(ids);
}
BENCHMARK(BM_TokenizerEncodeEnglish50kMerges)->Unit(benchmark::kMillisecond);

// Splitting 1 MB with the byte-level pattern, the way the pre-tokenizer does.
std::size_t split_all(const Regex& re, std::u32string_view text) {
  std::size_t pieces = 0;
  std::size_t start = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  while (start < text.size() && re.search(text, start, &begin, &end)) {
    ++pieces;
    // An empty match would leave start where it was and the loop would not end, so the scan then
    // moves one code point past begin.
    start = end > begin ? end : begin + 1;
  }
  return pieces;
}

void BM_RegexSplitByteLevelPattern1MB(benchmark::State& state) {
  const std::string text = english_text(1 << 20);
  // Decoded once, ahead of the clock, so only the searches are timed. The words are all ASCII, so
  // the byte count given to report equals the code points searched.
  const std::u32string wide = unicode::decode_utf8(text);
  const Regex& re = byte_level_pattern();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(split_all(re, wide));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  report(state, text.size(), elapsed.count() / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RegexSplitByteLevelPattern1MB)->Unit(benchmark::kMillisecond);

// A run of spaces: "\s+(?!\S)" must stay linear in the run's length.
void BM_RegexSplitSpaces(benchmark::State& state) {
  std::u32string text(static_cast<std::size_t>(state.range(0)), U' ');
  // The closing x makes the lookahead fail for the whole run, so the match has to give one space
  // back.
  text += U"x";
  const Regex& re = byte_level_pattern();
  for (auto _ : state) benchmark::DoNotOptimize(split_all(re, text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RegexSplitSpaces)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

// Runs the same shape of input through the whole of encode, and fits the times for 1000, 10000 and
// 100000 spaces to N log N.
void BM_TokenizerEncodeSpaces(benchmark::State& state) {
  const Tokenizer tokenizer = tokenizer_test::from_text(tokenizer_test::byte_level_bpe_json(300));
  const std::string text = std::string(static_cast<std::size_t>(state.range(0)), ' ') + "x";
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(text, false).size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TokenizerEncodeSpaces)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oNLogN);

}  // namespace
}  // namespace nerrin

BENCHMARK_MAIN();
