#include "compute-service/LanguageModel/engine_runtime.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "compute-service/LanguageModel/batch_row_decoder.h"
#include "compute-service/LanguageModel/scripted_runtime.h"
#include "engine/service/service_test_support.h"
#include "engine/testing/temp_dir.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane::lm {
namespace {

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

TEST_F(EngineModelTest, MissingDirectoryFailsToLoad) {
  EXPECT_ANY_THROW(EngineModel::load(dir.path() + "/absent", {}));
}

}  // namespace
}  // namespace tolvane::lm
