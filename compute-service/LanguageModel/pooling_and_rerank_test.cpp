/*
 * Tests pooling on small hand-computed vectors and reranking against a fake model. The fake turns
 * each byte into a token, which makes prompt lengths predictable, and records the number of passes
 * and the length of each prompt it receives. Tests set its two logits and read those records back.
 */
#include "compute-service/LanguageModel/pooling_and_rerank.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/Execution/rerank_contract.h"

namespace tolvane::lm {
namespace {

TEST(MeanNormalizedTest, MasksAveragesAndNormalises) {
  // B=3, L=2, H=2.
  const std::vector<float> hidden{3, 0, 1, 4,  /**/ 5, 5, 9, 9, /**/ 1, 1, 7, 7};
  const std::vector<float> mask{1, 1, /**/ 0, 0, /**/ 1, 0};
  const std::vector<float> out = meanNormalized(hidden, mask, 3, 2, 2);
  EXPECT_NEAR(out[0], 2 / std::sqrt(8.0f), 1e-6);  // mean (2, 2) normalised
  EXPECT_NEAR(out[1], 2 / std::sqrt(8.0f), 1e-6);
  EXPECT_EQ(out[2], 0.0f);  // all padding: the zero vector
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_NEAR(out[4], 1 / std::sqrt(2.0f), 1e-6);  // only the real token counts
  EXPECT_NEAR(out[5], 1 / std::sqrt(2.0f), 1e-6);
}

// One token per byte; "yes" and "no" are single tokens.
struct RerankScoringTest : ::testing::Test {
  int passes = 0;
  std::vector<std::size_t> promptLengths;
  float yesLogit = 0, noLogit = 0;
  // The last lambda captures this fixture, so copies of the model still write to the same counters
  // unless a test replaces that function.
  RerankModel model{
      "qwen3",
      [](std::string_view text) { return std::vector<TokenID>(text.begin(), text.end()); },
      [](std::string_view text) -> std::optional<TokenID> {
        if (text == "yes") return 1000;
        if (text == "no") return 1001;
        return std::nullopt;
      },
      [this](const std::vector<std::vector<TokenID>>& prompts, TokenID no, TokenID yes) {
        // Catches the two answer tokens being passed in the wrong order, which would otherwise
        // invert the scores unnoticed.
        EXPECT_EQ(no, 1001);
        EXPECT_EQ(yes, 1000);
        ++passes;
        std::vector<float> logits;
        for (const auto& p : prompts) {
          promptLengths.push_back(p.size());
          logits.push_back(noLogit);
          logits.push_back(yesLogit);
        }
        return logits;
      }};
};

TEST_F(RerankScoringTest, ScoresFromTheAnswerLogits) {
  EXPECT_DOUBLE_EQ(yesProbability(2.0f, 2.0f), 0.5);
  // With logits log 3 and 0 the odds are 3 to 1, so the probability is 3 / 4.
  EXPECT_NEAR(yesProbability(static_cast<float>(std::log(3.0)), 0.0f), 0.75, 1e-7);
  EXPECT_THROW(yesProbability(NAN, 0.0f), RerankScoringError);
  yesLogit = 1;
  const RerankOutcome out = scoreRerank(model, "judge", "q", {"a", "b"});
  ASSERT_EQ(out.scores.size(), 2u);
  EXPECT_GT(out.scores[0], 0.5);
  EXPECT_EQ(out.truncatedDocuments, 0);
  EXPECT_EQ(out.tokenCount, static_cast<std::int64_t>(promptLengths[0] + promptLengths[1]));
}

TEST_F(RerankScoringTest, LongDocumentIsCutToTheBudget) {
  const RerankOutcome out = scoreRerank(model, "i", "q", {std::string(5000, 'x')});
  EXPECT_EQ(out.truncatedDocuments, 1);
  // The body is cut to 1024 - 190 - 52 = 782 tokens, so the full prompt lands exactly on the
  // limit.
  EXPECT_EQ(promptLengths.at(0), kRerankPromptTokens);
}

TEST_F(RerankScoringTest, PromptsAreGroupedIntoPassesOf8192Tokens) {
  // Prefix 190 and suffix 52 tokens: a body of 658 makes a 900-token prompt.
  const std::string head = "<Instruct>: i\n<Query>: q\n<Document>: ";
  // The head's 37 bytes, including the space before the document, leave 621 for the document
  // itself.
  const std::vector<std::string> documents(10, std::string(658 - head.size(), 'd'));
  scoreRerank(model, "i", "q", documents);
  EXPECT_EQ(promptLengths.at(0), 900u);
  // Nine prompts make 8,100 tokens and fit in one pass; the tenth would bring it to 9,000.
  EXPECT_EQ(passes, 2);
}

void expectRefusal(const RerankModel& model, const char* message) {
  try {
    scoreRerank(model, "i", "q", {"a"});
    // Reached only if nothing was thrown; an exception of another type leaves this function and
    // fails the test as well.
    FAIL();
  } catch (const RerankScoringError& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

TEST_F(RerankScoringTest, Refusals) {
  // The head alone takes 795 tokens here, more than the budget of 782, so no document could fit.
  EXPECT_THROW(scoreRerank(model, std::string(760, 'i'), "q", {"a"}),
               contracts::KindContractError<XPCMLXRerankContractError>);
  RerankModel llama = model;
  llama.architecture = "llama";
  expectRefusal(llama, "rerank model is not a Qwen3 causal LM");
  RerankModel noAnswers = model;
  noAnswers.tokenID = [](std::string_view) { return std::optional<TokenID>(); };
  expectRefusal(noAnswers, "rerank tokenizer lacks the yes/no answer tokens");
  RerankModel shortOutput = model;
  // One prompt needs two logits, so a single float must be rejected before it is indexed.
  shortOutput.answerLogits = [](const auto&, TokenID, TokenID) { return std::vector<float>{0.0f}; };
  EXPECT_THROW(scoreRerank(shortOutput, "i", "q", {"a"}), RerankScoringError);
  // The refusals that kept the fixture's own answerLogits must have come before any forward pass.
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace tolvane::lm
