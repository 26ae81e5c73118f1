/*
 * Checks the encoder, the decoder, the token rules and the whole transcription loop on a tiny
 * model written to a temporary folder. A reference implementation in double precision reads the
 * same weights file and supplies expected values. The fixture builds engine and reference once and
 * shares them between its tests, while the load tests write folders of their own and damage them
 * step by step. Tests that raise the compute thread count set it back to 1 at the end, because the
 * setting outlives the test.
 */
#include "packages/whisper/whisper_engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "packages/whisper/whisper_audio.h"
#include "packages/whisper/whisper_reference.h"
#include "packages/whisper/whisper_test_audio.h"
#include "packages/whisper/whisper_test_model.h"
#include "platform/array/array_weights.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::whisper {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

class WhisperEngineTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The order matters: the folder must be written before the engine loads
  // it, and the reference takes its dimensions from the loaded engine.
  static void SetUpTestSuite() {
    setComputeThreads(1);
    dir = new tolvane::testing::TempDir("whisper-engine");
    test_model::writeTinyWhisper(dir->path() / "model");
    engine = WhisperEngine::load(dir->path() / "model");
    reference = new test_model::ReferenceWhisper(engine->dims(), dir->path() / "model" / "model.safetensors");
  }
  // Reference and engine go before the folder their weights came from.
  static void TearDownTestSuite() {
    delete reference;
    engine.reset();
    delete dir;
  }

  // One window of the log-mel of `seconds` of a tone, zero-padded to 3,000 frames.
  static std::vector<float> window(double seconds) {
    // The same preparation as the engine's first window: padding frames are subtracted and the
    // unused rest stays zero. Four seconds give 400 frames, so 32,000 of the 240,000 values are
    // filled.
    const std::vector<float> samples = test_audio::tone(seconds, kSampleRate, 1, 220.0);
    const LogMel mel = logMelSpectrogram(samples, 80, kSpectrogramPadding);
    std::vector<float> out(static_cast<std::size_t>(kWindowFrames * 80), 0.0f);
    const std::int64_t frames = std::min(mel.frames - kWindowFrames, kWindowFrames);
    std::copy(mel.values.begin(), mel.values.begin() + frames * 80, out.begin());
    return out;
  }

  const WhisperDecodingTask& task() const { return engine->decoding(); }
  const WhisperTokenizer& tokenizer() const { return task().tokenizer(); }

  static tolvane::testing::TempDir* dir;
  static std::shared_ptr<WhisperEngine> engine;
  static test_model::ReferenceWhisper* reference;
};
tolvane::testing::TempDir* WhisperEngineTest::dir = nullptr;
std::shared_ptr<WhisperEngine> WhisperEngineTest::engine;
test_model::ReferenceWhisper* WhisperEngineTest::reference = nullptr;

// The model a transcription would use, for direct encoder calls.
std::shared_ptr<const WhisperModel> modelOf(const std::filesystem::path& folder, const WhisperDimensions& dims) {
  return WhisperModel::load(dims, folder / "model.safetensors");
}

TEST_F(WhisperEngineTest, EncoderMatchesTheDoublePrecisionReference) {
  const std::vector<float> mel = window(4.0);
  const auto model = modelOf(dir->path() / "model", engine->dims());
  const std::vector<float> ours = model->values(model->encode(mel));
  const std::vector<double> expected = reference->encode(mel);
  // Sizes are asserted first so that the loop cannot index past the shorter vector.
  ASSERT_EQ(ours.size(), expected.size());
  // The tolerance is absolute up to a magnitude of 1 and relative above it: an expected 0.01
  // allows 1e-4, an expected 5 allows 5e-4.
  for (std::size_t i = 0; i < ours.size(); ++i)
    ASSERT_NEAR(ours[i], expected[i], 1e-4 * std::max(1.0, std::fabs(expected[i]))) << i;
}

// The encoder's row slices and (head, query slice) tasks spread over several
// threads, with a window whose 1,500 positions leave a short last slice, give
// the reference's output too; the BLAS thread count the encoder lowers for its
// pass is back afterwards.
TEST_F(WhisperEngineTest, EncoderOnSeveralThreadsMatchesTheReference) {
  using GetThreads = int (*)();
  // Looking the symbol up at run time keeps the test usable when OpenBLAS is not linked; the
  // pointer is then null and the thread check is skipped.
  const auto blasThreads = reinterpret_cast<GetThreads>(::dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  const std::vector<float> mel = window(4.0);
  const auto model = modelOf(dir->path() / "model", engine->dims());
  // The reference does not depend on the thread count, so one result serves both passes.
  const std::vector<double> expected = reference->encode(mel);
  for (int threads : {3, 4}) {
    setComputeThreads(threads);
    const std::vector<float> ours = model->values(model->encode(mel));
    if (blasThreads != nullptr) {
      // Checked after encoding has finished, when any temporary lowering must have been undone.
      EXPECT_EQ(blasThreads(), threads);
    }
    ASSERT_EQ(ours.size(), expected.size());
    for (std::size_t i = 0; i < ours.size(); ++i)
      ASSERT_NEAR(ours[i], expected[i], 1e-4 * std::max(1.0, std::fabs(expected[i]))) << threads << " threads, " << i;
  }
  setComputeThreads(1);
}

// The decoder's one-row products and cross-attention heads spread over the
// pool in fixed slices: the same logits, bit for bit, on one thread and on
// three, and a step asked for a range of ids gives those same values there
// and minus infinity elsewhere.
TEST_F(WhisperEngineTest, DecoderStepsGiveTheSameLogitsOnAnyThreadCountAndRange) {
  const auto model = modelOf(dir->path() / "model", engine->dims());
  const AudioFeatures features = model->encode(window(2.0));
  const std::vector<std::int32_t> prompt = task().initialTokens("en", {});
  // Covers a timestamp and a word as well as a fixed id, fed one after the other so that later
  // steps depend on the cache built by earlier ones.
  const std::int32_t next[] = {tokenizer().timestampBegin(), tokenizer().encode(" cat").front(), 220};
  // Each run creates its own decoder, because a decoder carries the tokens it has already seen.
  // The prompt step is computed without a range; `range` applies to the single-token steps only.
  const auto run = [&](int threads, LogitRange range) {
    setComputeThreads(threads);
    WhisperModel::Decoder decoder(model, features);
    const std::int64_t last = static_cast<std::int64_t>(prompt.size()) - 1, row = 0;
    std::vector<std::vector<float>> steps{decoder.step(prompt, std::span(&last, 1)).front()};
    for (std::int32_t token : next) steps.push_back(decoder.step(std::span(&token, 1), std::span(&row, 1), range).front());
    setComputeThreads(1);
    return steps;
  };
  const auto one = run(1, {});
  // Compares floats exactly, so even a different order of summation between thread counts could
  // fail it.
  EXPECT_EQ(run(3, {}), one);
  // Half-open: id 1,000 and id 50,299 are computed, id 50,300 is already minus infinity.
  const LogitRange range{1'000, 50'300};
  const auto ranged = run(3, range);
  // Starts at 1 because entry 0 is the prompt step, which never received the range.
  for (std::size_t step = 1; step < one.size(); ++step)
    for (std::int64_t id = 0; id < engine->dims().nVocab; ++id) {
      const auto i = static_cast<std::size_t>(id);
      if (id >= range.begin && id < range.end) ASSERT_EQ(ranged[step][i], one[step][i]) << step << " " << id;
      else ASSERT_EQ(ranged[step][i], -kInf) << step << " " << id;
    }
  WhisperModel::Decoder decoder(model, features);
  const std::int64_t last = static_cast<std::int64_t>(prompt.size()) - 1;
  // A range ending one past the vocabulary is refused with an exception, not cut to fit.
  EXPECT_THROW(decoder.step(prompt, std::span(&last, 1), {0, engine->dims().nVocab + 1}), std::invalid_argument);
}

// Greedy decoding replayed on the reference: at every step the reference's
// logits, through the same token rules, pick the same token; the average
// log-probability and the no-speech probability agree within 1e-4.
TEST_F(WhisperEngineTest, GreedyDecodingMatchesTheReference) {
  const std::vector<float> mel = window(6.0);
  const auto model = modelOf(dir->path() / "model", engine->dims());
  const AudioFeatures features = model->encode(mel);
  const std::vector<double> referenceFeatures = reference->encode(mel);
  const std::vector<std::int32_t> prompt = tokenizer().encode(" the cat sat on the mat");
  // The prompt moves the start token away from position 0, so the second pass also checks that the
  // no-speech probability is read at the right row.
  for (const bool withPrompt : {false, true}) {
    SCOPED_TRACE(withPrompt ? "with prompt" : "without prompt");
    const std::span<const std::int32_t> p = withPrompt ? std::span(prompt) : std::span<const std::int32_t>();
    const WhisperDecodingResult result = task().decode(features, "en", p, 0.0f, 42);
    ASSERT_FALSE(result.tokens.empty());
    // The first-step rule leaves only timestamps open.
    EXPECT_GE(result.tokens.front(), tokenizer().timestampBegin());

    std::vector<std::int32_t> sequence = task().initialTokens("en", p);
    const auto sampleBegin = static_cast<std::int64_t>(sequence.size());
    // With a prompt, sotPrev and the prompt tokens come first. This holds because the prompt is
    // short enough to be kept whole.
    const auto sotIndex = static_cast<std::int64_t>(withPrompt ? 1 + prompt.size() : 0);
    std::vector<std::int32_t> expected = result.tokens;
    const std::int64_t sampleLen = engine->dims().nTextCtx / 2;
    // decode cuts the end token from its result but counts its log-probability. Fewer tokens than
    // the step limit means an end token was drawn, so it is put back for the replay.
    if (static_cast<std::int64_t>(expected.size()) < sampleLen) expected.push_back(tokenizer().eot());
    std::vector<std::int32_t> blank = tokenizer().encode(" ");
    blank.push_back(tokenizer().eot());
    double sum = 0;
    for (std::size_t step = 0; step < expected.size(); ++step) {
      const std::int64_t last = static_cast<std::int64_t>(sequence.size()) - 1;
      const std::vector<std::int64_t> rows = step == 0 ? std::vector<std::int64_t>{sotIndex, last} : std::vector<std::int64_t>{last};
      // The reference receives the whole sequence at every step, so it also checks the engine's
      // cached single-token steps.
      const auto logits = reference->logits(referenceFeatures, sequence, rows);
      if (step == 0) {
        const std::vector<double>& atSot = logits[0];
        // Subtracting the maximum before exponentiating avoids overflow and cancels out in the
        // quotient.
        double top = -1e300, total = 0;
        for (double v : atSot) top = std::max(top, v);
        for (double v : atSot) total += std::exp(v - top);
        EXPECT_NEAR(result.noSpeechProb, std::exp(atSot[static_cast<std::size_t>(tokenizer().noSpeech())] - top) / total, 1e-4);
      }
      const std::vector<double>& row = logits.back();
      // The rules work on floats, so they get a copy. `row` keeps the double values, and
      // `filtered` only tells which entries are still allowed.
      std::vector<float> filtered(row.begin(), row.end());
      task().applyFilters(filtered, std::span(sequence).subspan(static_cast<std::size_t>(sampleBegin)), blank);
      const std::size_t token = WhisperDecodingTask::argmax(filtered);
      ASSERT_EQ(static_cast<std::int32_t>(token), expected[step]) << "step " << step;
      // The log-probability in double over the same allowed entries.
      double top = -1e300, total = 0;
      for (std::size_t i = 0; i < row.size(); ++i)
        if (std::isfinite(filtered[i])) top = std::max(top, row[i]);
      for (std::size_t i = 0; i < row.size(); ++i)
        if (std::isfinite(filtered[i])) total += std::exp(row[i] - top);
      // Log-softmax over the allowed entries: the logit minus the maximum minus the log of the
      // scaled sum.
      sum += row[token] - top - std::log(total);
      // The token was asserted equal to the reference's choice, so both sides continue from the
      // same sequence.
      sequence.push_back(expected[step]);
    }
    // The divisor counts the end token, as decode does.
    EXPECT_NEAR(result.avgLogProb, sum / static_cast<double>(result.tokens.size() + 1), 1e-4);
  }
}

TEST_F(WhisperEngineTest, PromptKeepsItsLastHalfContextTokens) {
  // Longer than half the context, so the tail must be cut.
  const std::vector<std::int32_t> prompt(500, 7);
  const std::vector<std::int32_t> first = task().initialTokens("en", prompt);
  const std::int64_t keep = engine->dims().nTextCtx / 2 - 1;
  // One sotPrev, the kept tail and the three closing tokens. A context of 64 would give 1 + 31 + 3
  // = 35.
  ASSERT_EQ(static_cast<std::int64_t>(first.size()), 1 + keep + 3);
  EXPECT_EQ(first.front(), tokenizer().sotPrev());
  EXPECT_EQ(std::vector<std::int32_t>(first.end() - 3, first.end()),
            (std::vector<std::int32_t>{tokenizer().sot(), tokenizer().languageToken("en"), tokenizer().transcribe()}));
  // An empty prompt adds no sotPrev either.
  EXPECT_EQ(task().initialTokens("en", {}).size(), 3u);
  // A language for which this model has no token makes the lookup throw.
  EXPECT_THROW(task().initialTokens("yue", {}), WhisperTokenizerError);
}

TEST_F(WhisperEngineTest, TimestampRules) {
  const WhisperTokenizer& t = tokenizer();
  const std::int32_t tb = t.timestampBegin();
  const auto vocab = static_cast<std::size_t>(engine->dims().nVocab);
  // Text tokens well ahead of any single timestamp, but not of all together.
  const auto fresh = [&] {
    // Text gets 10 and everything from the end token upward gets 0. Even 1,500 timestamps at 0 sum
    // to only about 7.3, so the rule that forces a timestamp stays out of the table cases and the
    // pairing and order rules show by themselves.
    std::vector<float> logits(vocab, 0.0f);
    for (std::size_t i = 0; i < static_cast<std::size_t>(t.eot()); ++i) logits[i] = 10.0f;
    return logits;
  };
  const auto allowed = [&](const std::vector<float>& l, std::int32_t id) { return l[static_cast<std::size_t>(id)] > -kInf; };
  const std::int32_t word = t.encode(" cat").front();
  // Ids in neither list are not checked by name, though the range check at the end of the loop
  // covers every id outside the open range.
  struct Case {
    const char* name;
    std::vector<std::int32_t> sampled;
    std::vector<std::int32_t> allowedIds, suppressedIds;
  };
  // Timestamps are written as offsets from tb in steps of 0.02 s, so tb + 50 is 1.00 s, the last
  // one allowed at the start.
  const Case cases[] = {
      {"first step: a timestamp of at most 1.00 s", {}, {tb, tb + 50}, {word, t.eot(), tb + 51, t.noTimestamps()}},
      {"after the first timestamp: text or end", {tb + 3}, {word, t.eot()}, {tb + 3, tb + 4}},
      {"after two timestamps: text or end", {tb + 1, word, tb + 5, tb + 5}, {word, t.eot()}, {tb + 5, tb + 6}},
      {"after timestamp and text: higher timestamps", {tb + 5, word}, {word, t.eot(), tb + 6}, {tb + 5, tb + 4}},
      {"after text and a timestamp: not lower", {tb + 5, word, tb + 9}, {tb + 9, tb + 10}, {word, tb + 8}},
      {"specials always suppressed", {tb, word}, {}, {t.sot(), t.transcribe(), t.translate(), t.noSpeech(), t.sotPrev()}},
  };
  std::vector<std::int32_t> blank = t.encode(" ");
  blank.push_back(t.eot());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> logits = fresh();
    const float lse = task().applyFilters(logits, c.sampled, blank);
    for (std::int32_t id : c.allowedIds) EXPECT_TRUE(allowed(logits, id)) << id - tb;
    for (std::int32_t id : c.suppressedIds) EXPECT_FALSE(allowed(logits, id)) << id - tb;
    // The returned value may come from a shortcut inside the filter. It must equal, bit for bit, a
    // fresh sum over the filtered logits.
    EXPECT_EQ(lse, WhisperDecodingTask::logSumExp(logits));
    // A step computes only the open ids: every other one must be suppressed.
    const LogitRange open = task().openLogits(c.sampled, static_cast<std::int64_t>(vocab));
    for (std::size_t id = 0; id < vocab; ++id)
      if (static_cast<std::int64_t>(id) < open.begin || static_cast<std::int64_t>(id) >= open.end)
        ASSERT_FALSE(allowed(logits, static_cast<std::int32_t>(id))) << "open id " << id << " outside the range";
  }
  // When the timestamps together outweigh every text token, one is forced.
  std::vector<float> logits(vocab, 0.0f);
  // The word leads each single timestamp by 1, but 1,500 of them together reach about 7.3.
  logits[static_cast<std::size_t>(word)] = 1.0f;
  // After tb and a word, both text and later timestamps are normally open, so only the comparison
  // of sums can suppress the word here.
  const float lse = task().applyFilters(logits, std::vector<std::int32_t>{tb, word}, blank);
  EXPECT_FALSE(allowed(logits, word));
  EXPECT_TRUE(allowed(logits, tb + 1));
  EXPECT_EQ(lse, WhisperDecodingTask::logSumExp(logits));
}

TEST_F(WhisperEngineTest, SamplingIsSeededAndGreedyIgnoresTheSeed) {
  const auto model = modelOf(dir->path() / "model", engine->dims());
  const AudioFeatures features = model->encode(window(3.0));
  // Temperature 0 takes the argmax path and draws nothing from the generator.
  EXPECT_EQ(task().decode(features, "en", {}, 0.0f, 1).tokens, task().decode(features, "en", {}, 0.0f, 2).tokens);
  const auto a = task().decode(features, "en", {}, 0.8f, 5), b = task().decode(features, "en", {}, 0.8f, 5);
  EXPECT_EQ(a.tokens, b.tokens);
  // Exact equality is intended, since the same seed must repeat every draw and every sum.
  EXPECT_EQ(a.avgLogProb, b.avgLogProb);
  bool differs = false;
  // A different seed may by chance draw the same tokens, so up to four are tried and one
  // difference is enough.
  for (std::uint64_t seed = 6; seed < 10 && !differs; ++seed)
    differs = task().decode(features, "en", {}, 0.8f, seed).tokens != a.tokens;
  EXPECT_TRUE(differs);
  // Sampling stops after half the text context even without an end token.
  EXPECT_LE(static_cast<std::int64_t>(a.tokens.size()), engine->dims().nTextCtx / 2);

  SplitMix64 generator(0);
  // Pins the first output for seed 0. A change to the generator's constants or shifts would alter
  // every transcript sampled with a given seed.
  EXPECT_EQ(generator.next(), 0xE220A8397B1DCDAFull);
}

TEST(WhisperDecodingTaskTest, CompressionRatioAndLogSumExp) {
  EXPECT_EQ(WhisperDecodingTask::compressionRatio(""), 0.0);
  std::string repeated;
  // 600 bytes of one repeated word compress to a small fraction of their length.
  for (int i = 0; i < 100; ++i) repeated += "hello ";
  // 2.4 is the engine's retry threshold, so the two texts are checked on the side of it that
  // matters.
  EXPECT_GT(WhisperDecodingTask::compressionRatio(repeated), 2.4);
  EXPECT_LT(WhisperDecodingTask::compressionRatio("The quick brown fox."), 2.4);
  // The sum over nothing is 0, and its logarithm is minus infinity.
  EXPECT_EQ(WhisperDecodingTask::logSumExp(std::vector<float>{}), -kInf);
  // Subtracting a maximum of minus infinity from itself would give NaN, so this case needs its own
  // handling.
  EXPECT_EQ(WhisperDecodingTask::logSumExp(std::vector<float>{-kInf, -kInf}), -kInf);
  EXPECT_NEAR(WhisperDecodingTask::logSumExp(std::vector<float>{0.0f, 0.0f, -kInf}), std::log(2.0), 1e-6);
  // Among equal maxima the first one wins.
  EXPECT_EQ(WhisperDecodingTask::argmax(std::vector<float>{1, 3, 3}), 1u);
}

// A vocabulary's worth of logits, some suppressed, on one thread and on three:
// the exponentials summed in order either way, so the same value bit for bit.
TEST(WhisperDecodingTaskTest, LogSumExpOfAVocabularyIsTheSameOnAnyThreadCount) {
  // The fixed seed gives the same logits on every run.
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  std::vector<float> logits(51'865);
  for (float& v : logits) v = normal(random);
  // Suppresses every seventh id, 7,410 in all, as the token rules would. The maximum stays finite.
  for (std::size_t i = 0; i < logits.size(); i += 7) logits[i] = -kInf;
  const float m = *std::max_element(logits.begin(), logits.end());
  // The expected value is built in a fixed way: doubles added in index order, then the logarithm
  // rounded to float before the maximum is added. The comparison is exact, so changing any of
  // these steps in the implementation can break it.
  double sum = 0;
  for (float v : logits)
    if (std::isfinite(v)) sum += std::exp(static_cast<double>(v - m));
  const float expected = m + static_cast<float>(std::log(sum));
  for (const int threads : {1, 3}) {
    setComputeThreads(threads);
    EXPECT_EQ(WhisperDecodingTask::logSumExp(logits), expected) << threads << " threads";
  }
  setComputeThreads(1);
}

TEST_F(WhisperEngineTest, WindowSegmentsFollowTheTimestamps) {
  const std::int32_t tb = tokenizer().timestampBegin();
  const std::vector<std::int32_t> words = tokenizer().encode(" the cat");
  // 10 s: 0.00, words, 5.00 -> one segment 0-5 s; the whole window is used.
  std::vector<std::int32_t> ten = {tb};
  ten.insert(ten.end(), words.begin(), words.end());
  // 250 steps of 0.02 s are 5.00 s.
  ten.push_back(tb + 250);
  const auto a = engine->segmentsOf(ten, 0.0, 1'000);
  ASSERT_EQ(a.candidates.size(), 1u);
  EXPECT_DOUBLE_EQ(a.candidates[0].start, 0.0);
  EXPECT_DOUBLE_EQ(a.candidates[0].end, 5.0);
  // A single closing timestamp consumes the whole window of 1,000 frames, not just the 500 that
  // the timestamp marks.
  EXPECT_EQ(a.advance, 1'000);
  // 45 s: 0.00, words, 12.00, 12.00, words (unfinished) -> one segment 0-12 s;
  // the next window starts at frame 1,200.
  std::vector<std::int32_t> long45 = {tb};
  long45.insert(long45.end(), words.begin(), words.end());
  // The doubled timestamp closes one segment and opens the next.
  long45.insert(long45.end(), {tb + 600, tb + 600});
  long45.insert(long45.end(), words.begin(), words.end());
  const auto b = engine->segmentsOf(long45, 0.0, 3'000);
  // The words after the pair make no candidate, because the next window decodes them again.
  ASSERT_EQ(b.candidates.size(), 1u);
  EXPECT_DOUBLE_EQ(b.candidates[0].end, 12.0);
  // 600 timestamp steps of 2 mel frames each.
  EXPECT_EQ(b.advance, 1'200);
  // No timestamp but the first: the window's whole duration, offset applied.
  std::vector<std::int32_t> open = {tb};
  open.insert(open.end(), words.begin(), words.end());
  const auto c = engine->segmentsOf(open, 30.0, 3'000);
  // The only timestamp is 0.00, which cannot serve as an end, so 3,000 frames of 10 ms are added
  // to the offset of 30 s.
  ASSERT_EQ(c.candidates.size(), 1u);
  EXPECT_DOUBLE_EQ(c.candidates[0].start, 30.0);
  EXPECT_DOUBLE_EQ(c.candidates[0].end, 60.0);
}

TEST_F(WhisperEngineTest, TranscriptionIsReproducibleAndBounded) {
  // 45 s is 4,500 frames, more than one window holds, so the loop has to go round at least twice.
  const std::vector<float> samples = test_audio::tone(45.0, kSampleRate, 1, 300.0, 0.3f);
  const WhisperTranscript a = engine->transcribe(samples, 99);
  const WhisperTranscript b = engine->transcribe(samples, 99);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.segments, b.segments);
  EXPECT_DOUBLE_EQ(a.audioSeconds, 45.0);
  EXPECT_FALSE(a.language.empty());
  for (const WhisperSegment& s : a.segments) {
    // The last window is padded beyond the recording, so the model's timestamps may lie past its
    // end; the engine cuts them.
    EXPECT_LE(s.end, a.audioSeconds);
    EXPECT_FALSE(s.text.empty());
    EXPECT_EQ(s.text, trimmed(s.text));
  }

  EXPECT_THROW(engine->transcribe({}, 1), WhisperEngineError);
  // Shorter than one hop: a language, no segments, no text.
  const WhisperTranscript tiny = engine->transcribe(std::vector<float>(100, 0.0f), 1);
  // 100 samples leave no content frames, so the window loop is skipped, while the language still
  // comes from the padded first window.
  EXPECT_TRUE(tiny.segments.empty());
  EXPECT_TRUE(tiny.text.empty());
  EXPECT_FALSE(tiny.language.empty());

  exec::CancelToken cancel;
  // Cancelled before the call, so the first checkpoint of the window loop already throws, and the
  // exception must leave transcribe unchanged.
  cancel.cancel();
  EXPECT_THROW(engine->transcribe(samples, 1, [&] { cancel.checkCancellation(); }), exec::CancellationError);
}

TEST(WhisperEngineLoadTest, ModelFolderFaults) {
  setComputeThreads(1);
  tolvane::testing::TempDir dir("whisper-load");
  using Kind = WhisperEngineError::Kind;
  // Expects loading to fail with the given kind and a message containing `what`. Any other
  // exception type escapes the handler and fails the test.
  const auto refused = [](const std::filesystem::path& folder, Kind kind, const std::string& what) {
    try {
      WhisperEngine::load(folder);
      ADD_FAILURE() << "loaded " << folder;
    } catch (const WhisperEngineError& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
    }
  };
  test_model::TinyWhisperOptions english;
  // One below the smallest accepted vocabulary.
  english.dims.nVocab = 51'864;
  test_model::writeTinyWhisper(dir / "english", english);
  refused(dir / "english", Kind::invalidConfig, "multilingual");

  test_model::writeTinyWhisper(dir / "m");
  // Files are renamed and later put back, so each check meets exactly one fault.
  std::filesystem::rename(dir / "m" / "config.json", dir / "m" / "config.bak");
  refused(dir / "m", Kind::missingFile, "config.json");
  // The keys are read in the order of a braced list, which is evaluated left to right, so the
  // message names the first absent one, n_audio_ctx.
  std::ofstream(dir / "m" / "config.json") << "{\"n_mels\": 80}";
  refused(dir / "m", Kind::invalidConfig, "n_audio_ctx");
  // The rename replaces the stub configuration with the original.
  std::filesystem::rename(dir / "m" / "config.bak", dir / "m" / "config.json");
  std::filesystem::rename(dir / "m" / "multilingual.tiktoken", dir / "m" / "rank.bak");
  // The folder has no vocab.json to fall back on, and the message names the rank file.
  refused(dir / "m", Kind::missingFile, "multilingual.tiktoken");
  std::filesystem::rename(dir / "m" / "rank.bak", dir / "m" / "multilingual.tiktoken");
  std::filesystem::rename(dir / "m" / "model.safetensors", dir / "m" / "model.bak");
  refused(dir / "m", Kind::missingFile, "*.safetensors");

  // Two weights files: the first by name is the one loaded.
  std::filesystem::rename(dir / "m" / "model.bak", dir / "m" / "model.safetensors");
  // Sorts after "model.safetensors", so its unusable content is not read.
  std::ofstream(dir / "m" / "weights.safetensors") << "not weights";
  EXPECT_NO_THROW(WhisperEngine::load(dir / "m"));
  // Now "weights.safetensors" sorts first and is picked. The array library's own error type passes
  // through load.
  std::filesystem::rename(dir / "m" / "model.safetensors", dir / "m" / "zmodel.safetensors");
  EXPECT_THROW(WhisperEngine::load(dir / "m"), array::LoadError);
}

// The snapshot's 8-bit layout (codes in uint32 words, scales and biases per
// group of 64) runs as the same network with the dequantised weights, with
// 80 mel bins and with the 128 of the offered large-v3 turbo conversion.
TEST(WhisperEngineLoadTest, QuantizedSnapshotRunsAsItsDequantizedTwin) {
  setComputeThreads(1);
  for (const std::int64_t nMels : {80, 128}) {
  SCOPED_TRACE(nMels);
  tolvane::testing::TempDir dir("whisper-quantized");
  test_model::TinyWhisperOptions options;
  // Positional in the order of WhisperDimensions: mel bins, audio positions, width, heads and
  // layers, then vocabulary, text context, width, heads and layers.
  options.dims = {nMels, 1'500, 64, 2, 1, 51'865, 64, 64, 2, 1};
  options.quantizeBits = 8;
  // The writer also stores the same network with plain weights here, which gives the comparison
  // its expected side.
  options.dequantizedTwin = dir / "twin";
  test_model::writeTinyWhisper(dir / "q", options);
  const array::Weights stored = array::loadArrayFile(dir / "q" / "model.safetensors");
  EXPECT_TRUE(stored.contains("decoder.token_embedding.scales"));
  EXPECT_TRUE(stored.contains("encoder.blocks.0.mlp1.biases"));
  // `biases` holds the quantisation offsets and `bias` is the layer's ordinary bias term, so a
  // quantised layer has both.
  EXPECT_TRUE(stored.contains("encoder.blocks.0.mlp1.bias"));
  // The convolution is stored without quantisation.
  EXPECT_FALSE(stored.contains("encoder.conv1.scales"));
  EXPECT_EQ(stored.info("encoder.blocks.0.attn.query.weight").type, array::ElementType::uint32);

  const auto quantized = WhisperEngine::load(dir / "q");
  const auto twin = WhisperEngine::load(dir / "twin");
  const auto model = WhisperModel::load(options.dims, dir / "q" / "model.safetensors");
  const auto twinModel = WhisperModel::load(options.dims, dir / "twin" / "model.safetensors");
  std::vector<float> mel(static_cast<std::size_t>(3'000 * nMels));
  // A smooth, fixed input that needs no audio front end and fits either number of mel bins.
  for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
  const std::vector<float> a = model->values(model->encode(mel)), b = twinModel->values(twinModel->encode(mel));
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << i;
  // Each side decodes features from its own weights, so encoder and decoder are both compared.
  const auto result = quantized->decoding().decode(model->encode(mel), "en", {}, 0.0f, 1);
  const auto expected = twin->decoding().decode(twinModel->encode(mel), "en", {}, 0.0f, 1);
  EXPECT_EQ(result.tokens, expected.tokens);
  EXPECT_NEAR(result.avgLogProb, expected.avgLogProb, 1e-5);
  // The configuration written below states 80 mel bins, so the check runs only in that pass.
  if (nMels != 80) continue;

  // Groups of 64 are the only ones the array library reads.
  std::ofstream(dir / "q" / "config.json") << R"({"n_mels":80,"n_audio_ctx":1500,"n_audio_state":64,"n_audio_head":2,)"
                                              R"("n_audio_layer":1,"n_vocab":51865,"n_text_ctx":64,"n_text_state":64,)"
                                              R"("n_text_head":2,"n_text_layer":1,"quantization":{"group_size":32,"bits":8}})";
  // The group size of 32 is refused while the configuration is read, before the weights are
  // opened.
  EXPECT_THROW(WhisperEngine::load(dir / "q"), WhisperEngineError);
  }
}

TEST(WhisperEngineLoadTest, WeightsAreCheckedStrictlyAndHalfPrecisionLoads) {
  setComputeThreads(1);
  tolvane::testing::TempDir dir("whisper-weights");
  test_model::TinyWhisperOptions half;
  // Stores the weights in half precision, which the loader has to accept.
  half.float16 = true;
  test_model::writeTinyWhisper(dir / "half", half);
  EXPECT_NO_THROW(WhisperEngine::load(dir / "half"));

  test_model::writeTinyWhisper(dir / "m");
  // Copies every array with its type, shape and bytes, applies one edit and writes the file again,
  // so the result differs from its source only by that edit.
  const auto rewrite = [&](const std::function<void(array::Weights&)>& edit) {
    array::Weights weights = array::loadArrayFile(dir / "m" / "model.safetensors");
    array::Weights copy;
    for (const std::string& key : weights.keys()) copy.set(key, weights.info(key).type, weights.info(key).shape, weights.bytes(key));
    edit(copy);
    std::filesystem::remove(dir / "m" / "model.safetensors");
    array::saveArrays(dir / "m" / "model.safetensors", copy);
  };
  // "alignment_heads" is not a parameter and is dropped.
  rewrite([](array::Weights& w) { w.set("alignment_heads", {2}, std::vector<float>{0, 1}); });
  EXPECT_NO_THROW(WhisperEngine::load(dir / "m"));
  // Unlike "alignment_heads", an unknown parameter name makes the load fail.
  rewrite([](array::Weights& w) { w.set("decoder.extra.weight", {2}, std::vector<float>{0, 1}); });
  EXPECT_THROW(WhisperEngine::load(dir / "m"), array::ModuleUpdateError);
  // Writes a fresh model, so the extra parameter is gone and the wrong shape is the only fault
  // left.
  test_model::writeTinyWhisper(dir / "m");
  // The number of values matches the stated shape, so the refusal comes from comparing that shape
  // with the model's, not from a malformed array.
  rewrite([](array::Weights& w) { w.set("encoder.conv1.weight", {16, 80, 3}, std::vector<float>(16 * 80 * 3, 0.0f)); });
  EXPECT_THROW(WhisperEngine::load(dir / "m"), array::ModuleUpdateError);
}

}  // namespace
}  // namespace tolvane::whisper
