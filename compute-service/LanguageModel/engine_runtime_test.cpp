#include "compute-service/LanguageModel/engine_runtime.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "compute-service/LanguageModel/batch_row_decoder.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "compute-service/LanguageModel/scripted_runtime.h"
#include "engine/service/service_test_support.h"
#include "engine/testing/error_of.h"
#include "engine/testing/temp_dir.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/process/sanitized_build.h"

namespace tolvane::lm {
namespace {

using nerrin::testing::error_of;

struct EngineModelTest : ::testing::Test {
  nerrin::testing::TempDir dir;
  exec::VirtualClock clock;
  void SetUp() override { nerrin::service_test::write_served_model(dir.path()); }

  RowOutcome decodeRow(EngineModel& model, BatchRow& row, FairStepLock& lock, BatchRowCounter& rows) {
    return decodeBatchRow(RowDecodeRequest{row, model.tokenizer(), model.configuration(),
                                           rowStopTokenIDs(model.tokenizer(), model.configuration()),
                                           std::make_unique<testing::PassThroughToolCalls>(), {}, lock, rows, clock, {}, {}});
  }
};

TEST_F(EngineModelTest, RowsShareTheWeightsAndDecodeLikeOneRowAlone) {
  std::shared_ptr<EngineModel> model = EngineModel::load(dir.path(), {.maxRows = 3});
  EXPECT_EQ(model->freeRows(), 3);
  const std::vector<std::string> prompts{"Hello there", "A second row", "third"};

  // Each prompt alone first.
  std::vector<RowOutcome> alone;
  for (const std::string& p : prompts) {
    FairStepLock lock;
    BatchRowCounter rows;
    BatchRow row;
    row.iterator = model->makeIterator(model->prepare({{"user", p}}), {}, 6);
    alone.push_back(decodeRow(*model, row, lock, rows));
    row.iterator.reset();
  }

  // Then all three rows at once over the same loaded model.
  FairStepLock lock;
  BatchRowCounter rows;
  std::vector<BatchRow> batch(3);
  for (std::size_t i = 0; i < 3; ++i) batch[i].iterator = model->makeIterator(model->prepare({{"user", prompts[i]}}), {}, 6);
  EXPECT_EQ(model->freeRows(), 0);
  EXPECT_THROW(model->makeIterator({1, 2}, {}, 1), std::runtime_error);
  std::vector<RowOutcome> together(3);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 3; ++i) rows.increment();
  // All three rows queue for their first step before any runs.
  ASSERT_TRUE(lock.acquire());
  for (std::size_t i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { together[i] = decodeRow(*model, batch[i], lock, rows); });
  }
  while (lock.waitingCount() < 3) std::this_thread::yield();
  lock.release();
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(together[i].text, alone[i].text) << i;
    EXPECT_EQ(together[i].completionTokens, alone[i].completionTokens) << i;
  }
  EXPECT_EQ(together[0].rowsMax, 3);
  batch.clear();
  EXPECT_EQ(model->freeRows(), 3);
}

// Rows stepped in turn, as the step lock orders them: the first row of a
// round runs one pass for every waiting row and the others use it; a row that
// joins late is decoded from the next pass on. Each row's tokens are those it
// gives alone.
TEST_F(EngineModelTest, ARoundOfRowsSharesOnePass) {
  std::shared_ptr<EngineModel> model = EngineModel::load(dir.path(), {.maxRows = 4});
  const std::vector<std::string> prompts{"Hello there", "A second row", "third", "late"};
  std::vector<std::vector<TokenID>> alone;
  for (const std::string& p : prompts) {
    std::unique_ptr<TokenIterator> it = model->makeIterator(model->prepare({{"user", p}}), {}, 6);
    alone.emplace_back();
    while (const std::optional<TokenID> t = it->next()) alone.back().push_back(*t);
  }
  const std::int64_t before = model->decodePasses();
  std::vector<std::unique_ptr<TokenIterator>> rows;
  std::vector<std::vector<TokenID>> got(4);
  for (std::size_t i = 0; i < 3; ++i) rows.push_back(model->makeIterator(model->prepare({{"user", prompts[i]}}), {}, 6));
  const auto round = [&] {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (const std::optional<TokenID> t = rows[i]->next()) got[i].push_back(*t);
  };
  round();  // first tokens, from the prompts
  EXPECT_EQ(model->decodePasses(), before);
  round();
  round();
  EXPECT_EQ(model->decodePasses() - before, 2) << "one pass per round for all three rows";
  rows.push_back(model->makeIterator(model->prepare({{"user", prompts[3]}}), {}, 6));
  for (int r = 0; r < 6; ++r) round();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], alone[i]) << i;
  // The first rows' rounds 2..6 are five passes; the late row waits from its
  // first token on, rides on the last two of them and needs three of its own
  // once the others have ended.
  EXPECT_EQ(model->decodePasses() - before, 8);
}

// A pass decodes a row's next step while the row has not taken the one
// before (its drawn token is queued at once), up to a few steps ahead. A
// row freed with steps still untaken leaves nothing behind for the row that
// takes its sequence next; each row's tokens are those it gives alone.
TEST_F(EngineModelTest, PassesDecodeRowsAheadOfWhatTheyHaveTaken) {
  std::shared_ptr<EngineModel> model = EngineModel::load(dir.path(), {.maxRows = 2});
  const std::vector<std::string> prompts{"Hello there", "A second row", "third"};
  std::vector<std::vector<TokenID>> alone;
  for (const std::string& p : prompts) {
    std::unique_ptr<TokenIterator> it = model->makeIterator(model->prepare({{"user", p}}), {}, 9);
    alone.emplace_back();
    while (const std::optional<TokenID> t = it->next()) alone.back().push_back(*t);
  }
  const auto open = [&](std::size_t i) { return model->makeIterator(model->prepare({{"user", prompts[i]}}), {}, 9); };
  std::vector<std::vector<TokenID>> got(3);
  const auto take = [&](TokenIterator& it, std::size_t i) {
    const std::optional<TokenID> t = it.next();
    ASSERT_TRUE(t.has_value());
    got[i].push_back(*t);
  };
  std::unique_ptr<TokenIterator> a = open(0), b = open(1);
  take(*a, 0);
  take(*b, 1);
  const std::int64_t before = model->decodePasses();
  // Row a alone asks: each pass also decodes b, which takes nothing meanwhile.
  for (int k = 0; k < 5; ++k) take(*a, 0);
  EXPECT_EQ(model->decodePasses() - before, 5);
  EXPECT_TRUE(b->stepReady());
  EXPECT_TRUE(b->nextStepQueued());
  // b is four steps ahead: it takes them without a pass, then needs one.
  for (int k = 0; k < 4; ++k) take(*b, 1);
  EXPECT_EQ(model->decodePasses() - before, 5);
  EXPECT_FALSE(b->stepReady());
  take(*b, 1);
  EXPECT_EQ(model->decodePasses() - before, 6) << "one pass for both rows";
  // a has a step ready that it never takes; its sequence goes to a new row.
  EXPECT_TRUE(a->stepReady());
  a.reset();
  std::unique_ptr<TokenIterator> c = open(2);
  while (const std::optional<TokenID> t = b->next()) got[1].push_back(*t);
  while (const std::optional<TokenID> t = c->next()) got[2].push_back(*t);
  EXPECT_EQ(got[0], std::vector<TokenID>(alone[0].begin(), alone[0].begin() + 6));
  EXPECT_EQ(got[1], alone[1]);
  EXPECT_EQ(got[2], alone[2]);
}

// Rows on their own threads, as the service runs them, with different
// limits: passes run ahead while rows take their tokens, and every row still
// gives exactly its tokens alone.
TEST_F(EngineModelTest, RowsOnTheirOwnThreadsGiveTheirTokensAlone) {
  std::shared_ptr<EngineModel> model = EngineModel::load(dir.path(), {.maxRows = 4});
  const std::vector<std::string> prompts{"Hello there", "A second row", "third", "fourth"};
  const std::vector<std::int64_t> limits{3, 17, 8, 24};
  std::vector<RowOutcome> alone;
  for (std::size_t i = 0; i < 4; ++i) {
    FairStepLock lock;
    BatchRowCounter rows;
    BatchRow row;
    row.iterator = model->makeIterator(model->prepare({{"user", prompts[i]}}), {}, limits[i]);
    alone.push_back(decodeRow(*model, row, lock, rows));
  }
  for (int repeat = 0; repeat < 3; ++repeat) {
    FairStepLock lock;
    BatchRowCounter rows;
    std::vector<BatchRow> batch(4);
    for (std::size_t i = 0; i < 4; ++i)
      batch[i].iterator = model->makeIterator(model->prepare({{"user", prompts[i]}}), {}, limits[i]);
    std::vector<RowOutcome> together(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        rows.increment();
        together[i] = decodeRow(*model, batch[i], lock, rows);
        StepHold hold(lock);  // the row driver frees its sequence under the lock
        batch[i].iterator.reset();
        rows.decrement();
      });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(together[i].text, alone[i].text) << i;
      EXPECT_EQ(together[i].completionTokens, alone[i].completionTokens) << i;
      EXPECT_EQ(together[i].stopReason, alone[i].stopReason) << i;
    }
  }
  EXPECT_EQ(model->freeRows(), 4);
}

// Rows queued before any of them starts are prefilled together by the first
// to start, in one pass, and each then decodes what it decodes alone. A batch
// the decoder refuses (one prompt's token past the vocabulary) goes again
// prompt by prompt: that row alone fails, at its own start and with the
// engine's own error, and the others go on. A row dropped unstarted, queued
// or already prefilled, frees its slot.
TEST_F(EngineModelTest, RowsQueuedTogetherArePrefilledInOnePass) {
  std::shared_ptr<EngineModel> model = EngineModel::load(dir.path(), {.maxRows = 4});
  const std::vector<std::string> texts{"Hello there", "A second row", "third", "fourth"};
  std::vector<std::vector<TokenID>> prompts;
  for (const std::string& t : texts) prompts.push_back(model->prepare({{"user", t}}));
  const auto decode = [&](std::unique_ptr<TokenIterator> iterator) {
    FairStepLock lock;
    BatchRowCounter rows;
    BatchRow row;
    row.iterator = std::move(iterator);
    return decodeRow(*model, row, lock, rows).text;
  };
  std::vector<std::string> alone;
  for (const std::vector<TokenID>& p : prompts) alone.push_back(decode(model->makeIterator(p, {}, 6)));

  struct Case {
    const char* name;
    std::size_t bad;      // the row whose prompt holds a token past the vocabulary; 4: none
    std::size_t dropped;  // the row dropped unstarted (before any start, or after the first); 4: none
    bool dropLate;
    std::int64_t passes;
  };
  const Case cases[] = {
      {"four prompts", 4, 4, false, 1},
      {"one refused", 2, 4, false, 4},
      {"one dropped while queued", 4, 1, false, 1},
      {"one dropped once prefilled", 4, 3, true, 1},
  };
  for (const Case& c : cases) {
    const std::int64_t before = model->promptPasses();
    std::vector<std::optional<PendingRow>> pending;
    for (std::size_t i = 0; i < 4; ++i) {
      std::vector<TokenID> prompt = prompts[i];
      if (i == c.bad) prompt.push_back(1 << 30);
      pending.emplace_back(model->queueRow(prompt, {}, 6));
    }
    EXPECT_EQ(model->freeRows(), 0) << c.name;
    if (!c.dropLate && c.dropped < 4) pending[c.dropped].reset();
    std::vector<std::unique_ptr<TokenIterator>> iterators(4);
    for (std::size_t i = 0; i < 4; ++i) {
      if (!pending[i]) continue;
      if (i == c.bad) {
        EXPECT_EQ(error_of([&] { model->startRow(std::move(*pending[i])); }), "nerrin: token id out of range")
            << c.name;
        pending[i].reset();
        continue;
      }
      iterators[i] = model->startRow(std::move(*pending[i]));
      pending[i].reset();
      if (c.dropLate && i == 0) pending[c.dropped].reset();
    }
    EXPECT_EQ(model->promptPasses() - before, c.passes) << c.name;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i == c.bad || i == c.dropped) {
        EXPECT_EQ(iterators[i], nullptr) << c.name << " " << i;
        continue;
      }
      ASSERT_NE(iterators[i], nullptr) << c.name << " " << i;
      EXPECT_EQ(decode(std::move(iterators[i])), alone[i]) << c.name << " " << i;
    }
    EXPECT_EQ(model->freeRows(), 4) << c.name;
  }
}

TEST_F(EngineModelTest, PreparesThroughTheChatTemplate) {
  std::shared_ptr<EngineModel> model = EngineModel::load(dir.path(), {.maxRows = 1});
  // The test template joins the contents.
  EXPECT_EQ(model->prepare({{"user", "ab"}, {"assistant", "c"}}), model->prepare({{"user", "abc"}}));
  EXPECT_FALSE(model->prepare({{"user", "abc"}}).empty());
}

TEST_F(EngineModelTest, RerankerReadsAnswerLogitsFromTheModel) {
  std::shared_ptr<EngineModel> model = EngineModel::load(dir.path(), {.maxRows = 1});
  RerankModel reranker = model->reranker();
  EXPECT_EQ(reranker.architecture, "llama");  // the tiny fixture; scoring refuses it
  EXPECT_THROW(scoreRerank(reranker, "i", "q", {"d"}), RerankScoringError);
  // The answer logits of one prompt do not depend on the other prompts of the pass.
  const std::vector<TokenID> a = model->prepare({{"user", "first"}});
  const std::vector<TokenID> b = model->prepare({{"user", "second"}});
  const std::vector<float> together = reranker.answerLogits({a, b}, 5, 6);
  const std::vector<float> alone = reranker.answerLogits({b}, 5, 6);
  ASSERT_EQ(together.size(), 4u);
  EXPECT_EQ(together[2], alone[0]);
  EXPECT_EQ(together[3], alone[1]);
  reranker.architecture = "qwen3";
  reranker.tokenID = [](std::string_view text) -> std::optional<TokenID> { return text == "yes" ? 6 : 5; };
  const RerankOutcome out = scoreRerank(reranker, "i", "q", {"d", "e"});
  ASSERT_EQ(out.scores.size(), 2u);
  for (double s : out.scores) EXPECT_TRUE(s >= 0 && s <= 1);
  EXPECT_EQ(model->freeRows(), 1);
}

// A pass draws the next token of rows that sample plainly (greedy, seeded
// temperature, top-k) and hands the logits to a row with penalties; every
// row's tokens in shared rounds are those it gives alone.
TEST_F(EngineModelTest, RowsWithTheirOwnSamplingDrawInASharedPassAsAlone) {
  std::shared_ptr<EngineModel> model = EngineModel::load(dir.path(), {.maxRows = 4});
  std::vector<Sampling> samplings(4);
  // Hot enough that a draw with other settings or at another step differs.
  samplings[1].temperature = 8.0f;
  samplings[1].topP = 0.95f;
  samplings[1].seed = 7;
  samplings[2].temperature = 8.0f;
  samplings[2].topK = 50;
  samplings[2].seed = 11;
  samplings[3].temperature = 8.0f;
  samplings[3].seed = 3;
  samplings[3].presencePenalty = 0.5f;
  samplings[3].frequencyPenalty = 0.25f;
  const std::vector<std::string> prompts{"Hello there", "A second row", "third", "fourth"};
  const auto open = [&](std::size_t i, const Sampling& sampling) {
    return model->makeIterator(model->prepare({{"user", prompts[i]}}), sampling, 10);
  };
  // The reference draws on the row's side from the copied logits: a penalty
  // far below a logit's last bit leaves them exactly as they are.
  std::vector<std::vector<TokenID>> alone(4), got(4);
  for (std::size_t i = 0; i < 4; ++i) {
    Sampling rowSide = samplings[i];
    if (rowSide.presencePenalty == 0.0f) rowSide.presencePenalty = 1e-30f;
    std::unique_ptr<TokenIterator> it = open(i, rowSide);
    while (const std::optional<TokenID> t = it->next()) alone[i].push_back(*t);
  }
  std::vector<std::unique_ptr<TokenIterator>> rows;
  for (std::size_t i = 0; i < 4; ++i) rows.push_back(open(i, samplings[i]));
  const std::int64_t before = model->decodePasses();
  for (int round = 0; round < 10; ++round)
    for (std::size_t i = 0; i < 4; ++i)
      if (const std::optional<TokenID> t = rows[i]->next()) got[i].push_back(*t);
  EXPECT_EQ(model->decodePasses() - before, 9);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], alone[i]) << i;
}

// A strong presence penalty forbids repeating any of the last 20 tokens, so a
// greedy row's tokens within one window are all distinct.
TEST_F(EngineModelTest, PenaltiesSteerAwayFromRecentTokens) {
  std::shared_ptr<EngineModel> model = EngineModel::load(dir.path(), {.maxRows = 1});
  Sampling sampling;
  sampling.presencePenalty = 1e6f;
  std::unique_ptr<TokenIterator> it = model->makeIterator(model->prepare({{"user", "x"}}), sampling, 12);
  std::vector<TokenID> tokens;
  while (const std::optional<TokenID> t = it->next()) tokens.push_back(*t);
  ASSERT_EQ(tokens.size(), 12u);
  std::set<TokenID> distinct(tokens.begin(), tokens.end());
  EXPECT_EQ(distinct.size(), tokens.size());
}

std::vector<int> threadCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// A row's thread is kept off the pinned workers' CPUs only while it decodes:
// a thread of the service's pool that stayed on one CPU would slow every
// later job it runs.
TEST(EngineThreadPlacementTest, KeepsTheThreadOnTheGivenCpusAndThenGivesItsOwnBack) {
  std::thread([] {
    const std::vector<int> own = threadCpus();
    ASSERT_FALSE(own.empty());
    {
      const EngineModel::ThreadPlacement placement({own.back()});
      EXPECT_EQ(threadCpus(), std::vector<int>{own.back()});
    }
    EXPECT_EQ(threadCpus(), own);
    {
      const EngineModel::ThreadPlacement unpinned({});  // workers not pinned: the thread is left alone
      EXPECT_EQ(threadCpus(), own);
    }
    EXPECT_EQ(threadCpus(), own);
  }).join();
}

TEST_F(EngineModelTest, MissingDirectoryFailsToLoad) {
  try {
    EngineModel::load(dir.path() + "/absent", {});
    ADD_FAILURE() << "loaded";
  } catch (const LanguageModelError& e) {
    EXPECT_EQ(e.kind(), LanguageModelError::Kind::modelLoad);
  }
}

// Chain models (one byte of prompt is one token) for the context's edges.
struct ChainModelTest : ::testing::Test {
  nerrin::testing::TempDir dir;

  std::shared_ptr<EngineModel> load(testing::ChainModel chain, EngineLoadOptions options = {}) {
    const std::string at = dir.path() + "/m" + std::to_string(next++);
    testing::writeChainModel(at, chain);
    return EngineModel::load(at, options);
  }
  static std::vector<TokenID> drain(TokenIterator& it) {
    std::vector<TokenID> out;
    while (const std::optional<TokenID> t = it.next()) out.push_back(*t);
    return out;
  }
  int next = 0;
};

TEST_F(ChainModelTest, TheContextIsTheModelsOwnBoundedByMemory) {
  struct Case {
    std::string name;
    int maxPositions;
    EngineLoadOptions options;
    std::int64_t context;
  };
  // Memory beyond the weights, the 2 GiB overhead floor and the 2 GiB reserve.
  const std::int64_t weights = load({.pieces = {"Go"}})->memoryFigures().weightsBytes;
  const std::int64_t fixed = (std::int64_t{4} << 30) + weights;
  // One layer of two KV heads of 16 values in the half-precision cache the
  // service loads by default: 128 bytes a token, 256 as counted.
  const std::vector<Case> cases = {
      {"the model's own", 4096, {}, 4096},
      {"the caller's smaller one", 4096, {.maxContext = 1000}, 1000},
      {"what memory leaves", 1 << 20, {.memoryBytes = fixed + 256 * 3000 + 100}, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = load({.pieces = {"Go"}, .endless = true, .maxPositions = c.maxPositions}, c.options);
    EXPECT_EQ(model->contextWindow(), c.context);
    EXPECT_EQ(model->memoryFigures().kvBytesPerToken, 256);
  }
  try {
    load({.pieces = {"Go"}}, {.memoryBytes = fixed + 256});
    ADD_FAILURE() << "loaded without room for a context";
  } catch (const LanguageModelError& e) {
    EXPECT_EQ(e.kind(), LanguageModelError::Kind::modelLoad);
  }
}

// A sliding-window layer's cache stops at its ring (the window and a prefill
// chunk less one row): admission counts it once, not per token of context.
TEST_F(ChainModelTest, SlidingWindowLayersAreAFixedRingNotAPerTokenCost) {
  const auto full = load({.pieces = {"Go"}, .layers = 2});
  const auto sliding = load({.pieces = {"Go"}, .endless = true, .maxPositions = 1 << 20, .layers = 2,
                             .slidingWindow = 64});
  // Two layers of two KV heads of 16 half-precision values, keys and values: 128 bytes a token each.
  EXPECT_EQ(full->memoryFigures().kvBytesPerToken, 2 * 256);
  EXPECT_EQ(full->memoryFigures().kvFixedBytes, 0);
  EXPECT_EQ(sliding->memoryFigures().kvBytesPerToken, 0);
  EXPECT_EQ(sliding->memoryFigures().kvFixedBytes, 2 * 128 * (64 + 512 - 1));

  // Memory for the weights, the overhead, the reserve and the rings: the
  // model's own context of a million tokens, where a per-token count of the
  // same layers would have left room for 100.
  const EngineMemoryFigures figures = sliding->memoryFigures();
  const std::int64_t memory = figures.weightsBytes + (std::int64_t{4} << 30) + figures.kvFixedBytes + 100 * 1024;
  EXPECT_EQ(load({.pieces = {"Go"}, .endless = true, .maxPositions = 1 << 20, .layers = 2, .slidingWindow = 64},
                 {.memoryBytes = memory})
                ->contextWindow(),
            1 << 20);
  EXPECT_EQ(contextTokensWithin(memory, {figures.weightsBytes, 1024, figures.kvFixedBytes}, false), 100);
  EXPECT_EQ(contextTokensWithin(memory - 1, {figures.weightsBytes, 0, figures.kvFixedBytes + 100 * 1024}, false), 0);

  // And it decodes past its window with the ring in place.
  const auto it = sliding->makeIterator(std::vector<TokenID>(10, 'x'), {}, 700);
  EXPECT_EQ(drain(*it).size(), 700u);
}

TEST_F(ChainModelTest, ARowEndsWhereTheContextEnds) {
  const auto model = load({.pieces = {"Go", "On"}, .endless = true, .maxPositions = 64});
  struct Case {
    std::size_t prompt;
    std::int64_t requested;
    std::int64_t generated;
  };
  for (const Case& c : {Case{10, 5, 5}, Case{10, 1000, 54}, Case{63, 1000, 1}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(model->outputRoom(static_cast<std::int64_t>(c.prompt), c.requested), c.generated);
    const auto it = model->makeIterator(std::vector<TokenID>(c.prompt, 'x'), {}, c.requested);
    EXPECT_EQ(static_cast<std::int64_t>(drain(*it).size()), c.generated);
  }
  for (const std::size_t full : {std::size_t{64}, std::size_t{65}}) {
    try {
      model->makeIterator(std::vector<TokenID>(full, 'x'), {}, 5);
      ADD_FAILURE() << full << " tokens fit";
    } catch (const LanguageModelError& e) {
      EXPECT_EQ(e.kind(), LanguageModelError::Kind::contextExceeded) << full;
    }
  }
  EXPECT_EQ(model->freeRows(), 8);
}

// Two rows share each pass; the one at its context's end stops and the
// other goes on to its own end, every time.
TEST_F(ChainModelTest, ARowAtItsEndLeavesTheOtherRowDecoding) {
  const auto model = load({.pieces = {"Go", "On"}, .endless = true, .maxPositions = 64}, {.maxRows = 2});
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    const auto full = model->makeIterator(std::vector<TokenID>(62, 'x'), {}, 100);
    const auto other = model->makeIterator(std::vector<TokenID>(4, 'y'), {}, 40);
    std::vector<TokenID> a, b;
    for (int step = 0; step < 50; ++step) {
      if (const auto t = full->next()) a.push_back(*t);
      if (const auto t = other->next()) b.push_back(*t);
    }
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 40u);
  }
}

TEST_F(ChainModelTest, ToolsAndCallsReachTheTemplate) {
  const auto model = load({.pieces = {"Go"},
                           .chatTemplate = "{% if tools %}{{ tools | tojson }}{% endif %}"
                                           "{% for m in messages %}{{ m.role }}:{{ m.content }}"
                                           "{% for c in m.tool_calls or [] %}[{{ c.id }} {{ c.type }} {{ c.function.name }}"
                                           " {{ c.function.arguments.n }}]{% endfor %}"
                                           "{% if m.tool_call_id %}({{ m.tool_call_id }}){% endif %};{% endfor %}"});
  // The rendered prompt, compared token for token with the expected text.
  const auto rendered = [&](const std::string& expected) { return model->encodeText(expected); };
  EXPECT_EQ(model->prepare({{"user", "hi"}}), rendered("user:hi;"));
  EXPECT_EQ(model->prepare({{"user", "hi"}}, R"([{"function":{"name":"f"},"type":"function"}])"),
            rendered(R"([{"function": {"name": "f"}, "type": "function"}]user:hi;)"));
  EXPECT_EQ(model->prepare({{"assistant", "", {{"c1", "f", R"({"n":2})"}, {"", "g", "{}"}}}, {"tool", "4", {}, "c1"}}),
            rendered("assistant:[c1 function f 2][ function g ];tool:4(c1);"));
  try {
    model->prepare({{"user", "hi"}}, "not json");
    ADD_FAILURE() << "rendered";
  } catch (const LanguageModelError& e) {
    EXPECT_EQ(e.kind(), LanguageModelError::Kind::templateRender);
  }
}

// What a row's KV cache adds to the process while it decodes stays within
// the per-token figure admission counts.
TEST_F(ChainModelTest, ResidentGrowthStaysWithinThePerTokenFigure) {
  constexpr int kThreads = 4;
  const auto model = load({.pieces = {"Go", "On"}, .endless = true, .maxPositions = 8192, .layers = 8},
                          {.maxRows = 1, .threads = kThreads});
  const auto resident = [] {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, pages = 0;
    statm >> size >> pages;
    return pages * ::sysconf(_SC_PAGESIZE);
  };
  const auto it = model->makeIterator({'x'}, {}, 4000);
  it->next();
  const std::int64_t before = resident();
  EXPECT_EQ(static_cast<std::int64_t>(drain(*it).size()), 3999);
  const std::int64_t grown = resident() - before;
  const std::int64_t figure = model->memoryFigures().kvBytesPerToken;
  // Keys and values, 8 layers, 2 heads of 32 values, 2 bytes each in the half-precision cache.
  EXPECT_EQ(figure, 2 * 8 * 2 * 32 * 2);
  const std::int64_t sanitizerHeld =
      ::tolvane::testing::kFreedMemoryHeldBytes + kThreads * ::tolvane::testing::kFakeStackBytesPerThread;
  EXPECT_LE(grown, 4000 * figure + sanitizerHeld) << grown / 4000 << " bytes a token";
  EXPECT_GE(grown, 4000 * figure / 4) << "the cache was counted at all";
}

}  // namespace
}  // namespace tolvane::lm
