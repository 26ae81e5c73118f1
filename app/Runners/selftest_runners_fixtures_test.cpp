/*
 * Pins the built-in fixtures and result checks of the runner self-test to exact bytes and exact
 * failure texts. The chat, rerank and cached OCR tests start from a result that passes and change
 * it case by case, so a broken expectation points at the rule that moved. Where a result breaks
 * two rules at once, the expected text shows which one is checked first. No state passes between
 * the tests, so they can run in any order.
 */
#include "app/Runners/selftest_runners_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/crypto/sha256.h"

namespace tolvane {
namespace selftest_runners_fixtures_test {

namespace F = RunnerSelfTestFixtures;
using nlohmann::json;

// The hash alone fixes the bytes; the other expectations repeat parts of it so that a failure says
// whether the length, the first rows, the number format or the line count changed. A change to the
// generator has to update them together.
TEST(RunnerSelfTestFixturesTest, SyntheticCsvHasItsExactBytes) {
  const std::string csv = F::syntheticCSV();
  EXPECT_EQ(csv.size(), 2200u);
  EXPECT_EQ(crypto::sha256Hex(csv), "0f5327962929b20425b5d890923df8ee9513dfdbcb71513c7e87ee822f46c7a9");
  EXPECT_TRUE(csv.starts_with("x,y,label\n0.334,0.026,alpha\n0.538,0.503,alpha\n"));
  // A coordinate is printed as the double it is, not rounded to three decimals: the sum that gives
  // about 3.244 is not the double nearest to 3.244, so its shortest round-trip form has 17 digits.
  EXPECT_NE(csv.find("\n3.434,3.2439999999999998,beta\n"), std::string::npos);
  EXPECT_NE(csv.back(), '\n');
  // One header and 120 rows make 121 lines. With no line break after the last row, that leaves 120
  // breaks.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 120);
}

// The public fixtures as the runners receive them, byte for byte.
TEST(RunnerSelfTestFixturesTest, PublicFixturesHaveTheirExactBytes) {
  // nlohmann::json keeps object keys sorted, so the dump has documents, model, query whatever
  // order the fixture inserts them in. The documents are an array and keep their order, which the
  // rerank check relies on.
  EXPECT_EQ(F::rerankPayload().dump(),
            R"({"documents":["Bananas are an excellent source of potassium.",)"
            R"("Paris is the capital and largest city of France.",)"
            R"("The stock market closed lower after the earnings report."],)"
            R"("model":"qwen3-reranker-0.6b","query":"What is the capital of France?"})");
  // The first and last texts are the same on purpose to the byte: equal inputs must stay equal
  // here, since the embedding check has a duplicate to compare.
  EXPECT_EQ(F::embeddingInput().dump(),
            R"(["The cat sits on the mat.","A kitten rests on a rug.",)"
            R"("The stock market closed lower after the earnings report.","The cat sits on the mat."])");
}

// Builds a result that satisfies the ready-answer check when `content` does; the cases copy it and
// break one part. The model and engine must stay equal to the arguments passed in the loop below,
// or the cases would fail for the wrong reason.
json completion(const std::string& content) {
  return json{{"model", "qwen3-4b"},
              {"engine", "mlx:xpc_no_network"},
              {"choices", json::array({json{{"finish_reason", "stop"},
                                            {"message", json{{"role", "assistant"}, {"content", content}}}}})}};
}

TEST(RunnerSelfTestFixturesTest, ReadyAnswerChecksInOrder) {
  struct Case {
    const char* label;
    json result;
    std::optional<std::string> failure;
  };
  // Breaks two rules at once to show the order. The first choice is copied while it still has its
  // content, then loses it, so the result has two choices and a first one without text; the
  // expected failure is the count.
  auto twoChoices = completion("ready");
  twoChoices["choices"].push_back(twoChoices["choices"][0]);
  twoChoices["choices"][0]["message"].erase("content");
  auto toolCalls = completion("ready");
  // An empty tool call list is refused as well, so the presence of the key decides and not its
  // length.
  toolCalls["choices"][0]["message"]["tool_calls"] = json::array();
  auto notStopped = completion("ready");
  notStopped["choices"][0]["finish_reason"] = "length";
  auto noText = completion("ready");
  noText["choices"][0]["message"]["content"] = 5;
  auto otherModel = completion("ready");
  otherModel["model"] = "qwen3-8b";
  auto otherEngine = completion("ready");
  otherEngine["engine"] = "nerrin:xpc_no_network";
  // Letter case and surrounding white space are ignored, punctuation is not: "READY\n" passes
  // while " Ready.\n" is a mismatch because of its full stop.
  const std::vector<Case> cases{
      {"capitals and line break", completion("READY\n"), std::nullopt},
      {"full stop stays", completion(" Ready.\n"), "answer mismatch"},
      {"two choices before content", twoChoices, "choice count mismatch"},
      {"empty tool calls", toolCalls, "message shape mismatch"},
      {"length stop", notStopped, "completion did not stop normally"},
      {"content not text", noText, "missing text"},
      {"model", otherModel, "model mismatch"},
      {"engine", otherEngine, "engine mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(F::readyAnswerFailure(c.result, "qwen3-4b", "mlx:xpc_no_network"), c.failure) << c.label;
  }
}

// Parts come in the summary's own order, not that of the JSON: the codec case prints page_count,
// training_accuracy, codec, although sorted keys would put codec first. Unknown keys add nothing,
// and a result without known keys gives an empty string.
TEST(RunnerSelfTestFixturesTest, SummaryPartsInOrder) {
  struct Case {
    json result;
    std::string summary;
  };
  // Edge cases worth keeping: equal depth_min and depth_max add the FLAT mark, a boolean prints as
  // 1, and an empty thumbnails list still prints its 0. For OCR the page without text counts in
  // ocr_pages=3 but leaves no gap in the joined "a|b".
  const std::vector<Case> cases{
      {json::object(), ""},
      {json{{"unknown", 1}}, ""},
      {json{{"results", json::array({json{{"label_count", 3},
                                          {"labels", json::array({json{{"label", "cat"}}})},
                                          {"mask_b64", "QQ=="},
                                          {"depth_min", 0.5},
                                          {"depth_max", 0.5}}})}},
       "label_count=3 top_label=cat mask=present depth_range=0.5000..0.5000 depth=FLAT(suspect)"},
      {json{{"page_count", 2}, {"codec", "hevc"}, {"training_accuracy", true}}, "page_count=2 training_accuracy=1 codec=hevc"},
      {json{{"results", json::array({json{{"score", 0.9}}, json{{"score", 0.1}}})}}, "rerank_results=2"},
      {json{{"text", "hello"}, {"pages", json::array({json{{"text", "a"}}, json::object(), json{{"text", "b"}}})}},
       "text[5] ocr_pages=3 ocr_text=a|b"},
      {json{{"scenes", json::array({json::object()})}, {"thumbnails", json::array()}}, "scenes=1 thumbnails=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(F::summarize(c.result), c.summary) << c.result.dump();
}

// Keeps the pairs in the order given and copies their indexes unchanged, so a case can supply a
// wrong order. Usage is fixed at 40 tokens, the number the metering argument has to agree with.
json rerankResult(std::vector<std::pair<int, double>> results) {
  json list = json::array();
  for (const auto& [index, score] : results) list.push_back(json{{"index", index}, {"relevance_score", score}});
  return json{{"model", "qwen3-reranker-0.6b"},
              {"object", "list"},
              {"tolvane", {{"backend", "mlx_rerank"}, {"model_id", "qwen3-reranker-0.6b"}}},
              {"usage", {{"prompt_tokens", 40}, {"total_tokens", 40}}},
              {"results", list}};
}

// Three documents and 40 tokens are the matching metering. Token counts of 12.5 and 41 fail
// against the usage of 40, and a missing pair count fails like a wrong one.
TEST(RunnerSelfTestFixturesTest, RerankCheckInOrder) {
  const auto good = rerankResult({{0, 0.1}, {1, 0.9}, {2, 0.2}});
  const std::string engine = "mlx_rerank:mlx_llm";
  EXPECT_EQ(F::rerankFailure(good, engine, 3.0, 40.0), std::nullopt);
  EXPECT_EQ(F::rerankFailure(good, "mlx_rerank:other", 3.0, 40.0), "unexpected engine");
  auto otherBackend = good;
  otherBackend["tolvane"]["backend"] = "x";
  EXPECT_EQ(F::rerankFailure(otherBackend, engine, 3.0, 40.0), "model mismatch");
  EXPECT_EQ(F::rerankFailure(good, engine, 3.0, 12.5), "metering mismatch");
  EXPECT_EQ(F::rerankFailure(good, engine, std::nullopt, 40.0), "metering mismatch");
  EXPECT_EQ(F::rerankFailure(good, engine, 3.0, 41.0), "metering mismatch");
  EXPECT_EQ(F::rerankFailure(rerankResult({{0, 0.1}, {1, 0.9}}), engine, 3.0, 40.0), "input/output count mismatch");
  // An entry's index must equal its position. Here the relevant document is first in the list with
  // the best score and the result is still malformed, so results are expected in input order, not
  // sorted by score.
  EXPECT_EQ(F::rerankFailure(rerankResult({{1, 0.9}, {0, 0.1}, {2, 0.2}}), engine, 3.0, 40.0), "malformed score or index");
  EXPECT_EQ(F::rerankFailure(rerankResult({{0, 0.1}, {1, 1.5}, {2, 0.2}}), engine, 3.0, 40.0), "malformed score or index");
  // Index 1 has the highest score, 0.5 against 0.2 and 0.1, yet this is a failure: being highest
  // is not enough. The same document at 0.9 passes above.
  EXPECT_EQ(F::rerankFailure(rerankResult({{0, 0.2}, {1, 0.5}, {2, 0.1}}), engine, 3.0, 40.0),
            "relevant document does not rank first");
  // Ties the index used in these cases to the payload; reordering its documents would otherwise
  // leave the check looking at the wrong one.
  EXPECT_EQ(F::rerankPayload()["documents"][1], "Paris is the capital and largest city of France.");
}

TEST(RunnerSelfTestFixturesTest, TranscriptMatchesWordsNotPunctuationOrCase) {
  struct Case {
    json result;
    std::string reference;
    bool matches;
  };
  // Case is ignored beyond ASCII too, as the accented words show. A reference without words, empty
  // or just "...", matches nothing, so it cannot turn the check into a pass. The last case has
  // identical texts and fails only for its length: 16385 bytes, one above the limit.
  const std::vector<Case> cases{
      {json{{"text", "Hello, World!"}}, "hello world", true},
      {json{{"text", "Hello, World!"}}, "hello world again", false},
      {json{{"text", "  \u00C9T\u00C9   caf\u00E9 "}}, "\u00E9t\u00E9 CAF\u00C9", true},
      {json{{"text", ""}}, "hello", false},
      {json{{"text", "hello"}}, "", false},
      {json{{"text", "hello"}}, "...", false},
      {json{{"text", 5}}, "5", false},
      {json{{"text", std::string(16385, 'a')}}, std::string(16385, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(F::isExpectedTranscript(c.result, c.reference), c.matches) << c.result.dump() << " vs " << c.reference;
  }
}

// Evidence comes from two places that must agree with `expectNerrin`: the engine named inside the
// JSON and the engine the runner reports, passed separately. The third to fifth cases put one or
// both on the wrong side.
TEST(RunnerSelfTestFixturesTest, CachedVisionResultNeedsEvidenceModelAnswerAndMetering) {
  using Metering = std::optional<std::map<std::string, double>>;
  const json good{{"engine", "mlx:xpc_no_network"}, {"object", "vlm.result"}, {"model", "glm-ocr"}, {"answer", "INVOICE 42"}};
  const Metering metered = std::map<std::string, double>{{"images", 1}, {"tokens_in", 310}, {"tokens_out", 12}};
  const std::string plain = "mlx_vlm:xpc_no_network";
  const std::string inHouse = "mlx_vlm:nerrin_xpc_no_network";
  const auto with = [&](const char* key, json value) {
    json changed = good;
    changed[key] = std::move(value);
    return changed;
  };
  // No value removes the key, which is a different case from a zero: tokens_in is tested as 0,
  // tokens_out and images as missing.
  const auto meteredWith = [&](const char* key, std::optional<double> value) {
    auto changed = *metered;
    if (value) {
      changed[key] = *value;
    } else {
      changed.erase(key);
    }
    return Metering(changed);
  };
  struct Case {
    const char* label;
    json result;
    std::string engine;
    Metering metering;
    bool expectNerrin;
    bool passes;
  };
  // White space is judged by Unicode, so an answer of one no-break space is blank. The image count
  // must be exactly one; two images fail although more was metered.
  const std::vector<Case> cases{
      {"plain engine passes", good, plain, metered, false, true},
      {"in-house engine passes", with("engine", "nerrin:xpc_no_network"), inHouse, metered, true, true},
      {"in-house expected, plain evidence", good, plain, metered, true, false},
      {"in-house result tag, plain JSON engine", good, inHouse, metered, true, false},
      {"plain expected, in-house tag", with("engine", "nerrin:xpc_no_network"), inHouse, metered, false, false},
      {"wrong object", with("object", "chat.completion"), plain, metered, false, false},
      {"other model", with("model", "qwen3-4b"), plain, metered, false, false},
      {"model not text", with("model", 1), plain, metered, false, false},
      {"blank answer", with("answer", " \n\t "), plain, metered, false, false},
      {"answer of a no-break space only", with("answer", "\u00A0"), plain, metered, false, false},
      {"answer not text", with("answer", 42), plain, metered, false, false},
      {"no metering", good, plain, std::nullopt, false, false},
      {"two images", good, plain, meteredWith("images", 2), false, false},
      {"images missing", good, plain, meteredWith("images", std::nullopt), false, false},
      {"no input tokens", good, plain, meteredWith("tokens_in", 0), false, false},
      {"no output tokens", good, plain, meteredWith("tokens_out", std::nullopt), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(F::isCachedVisionResult(c.result, "glm-ocr", c.engine, c.metering, c.expectNerrin), c.passes) << c.label;
  }
}

}  // namespace selftest_runners_fixtures_test
}  // namespace tolvane
