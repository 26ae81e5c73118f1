/*
 * Tests the rerank limits one step either side of their edges, along with the JSON form and
 * decoding. Two helpers build a valid request and a valid response; each table row edits a new
 * copy, so a failure comes from that row's edit alone. Request rows name the expected error by
 * number, while response rows need only a yes or no, as a bad response has a single error.
 */
#include "app/Execution/sentence_rerank_contract.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "app/Execution/contract_test_support.h"

namespace tolvane {
namespace sentence_rerank_contract_test {

using contracts::Json;
using contracts::testing::raisedCode;

// The query is 18 bytes long, and the total-size rows below subtract that 18. Changing this text
// means changing those rows as well.
XPCRerankRequest minimalSentenceRerankRequest() { return {"t-1", "isolation boundary", {"doc"}, 1}; }

XPCRerankResponse validSentenceRerankResponse() {
  return {"t-1", R"({"results":[]})", 0.25, std::string(XPCRerankResponse::kEngineUsed), 1};
}

TEST(XPCRerankRequestTest, ValidateCasesAtExactBoundaries) {
  struct Case {
    std::string name;
    std::function<void(XPCRerankRequest&)> edit;
    // Counts from the first enumerator: 0 is invalidTaskID, 1 invalidInput and 2 inputTooLarge. An
    // empty optional expects no error.
    std::optional<int> code;
  };
  // Exactly the limit for one text, so adding a single byte to it must fail. The table's lambdas
  // refer to it and do not copy it.
  const std::string full(65'536, 'd');
  const Case cases[] = {
      {"minimal", [](auto&) {}, std::nullopt},
      {"task id of 128", [](auto& r) { r.taskID.assign(128, 'a'); }, std::nullopt},
      {"task id of 129", [](auto& r) { r.taskID.assign(129, 'a'); }, 0},
      {"task id with a space", [](auto& r) { r.taskID = "a b"; }, 0},
      {"task id with a dot", [](auto& r) { r.taskID = "a.b"; }, 0},
      {"task id with a non-ASCII letter", [](auto& r) { r.taskID = "t\xC3\xA9"; }, 0},
      {"task id with a trailing line break", [](auto& r) { r.taskID = "t-1\n"; }, 0},
      {"empty query", [](auto& r) { r.query = ""; }, 1},
      {"query of spaces", [](auto& r) { r.query = "   "; }, std::nullopt},
      {"query of 65536", [&](auto& r) { r.query = full; }, std::nullopt},
      {"query of 65537", [&](auto& r) { r.query = full + "q"; }, 1},
      {"no documents", [](auto& r) { r.documents.clear(); }, 1},
      {"512 documents", [](auto& r) { r.documents.assign(512, "d"); }, std::nullopt},
      {"513 documents", [](auto& r) { r.documents.assign(513, "d"); r.topK = 1; }, 1},
      {"topK equal to the documents", [](auto& r) { r.documents.assign(3, "d"); r.topK = 3; }, std::nullopt},
      {"topK one more", [](auto& r) { r.documents.assign(3, "d"); r.topK = 4; }, 1},
      {"topK 0", [](auto& r) { r.topK = 0; }, 1},
      {"empty document", [](auto& r) { r.documents = {"a", ""}; }, 1},
      {"document of 65536", [&](auto& r) { r.documents = {full}; }, std::nullopt},
      {"document of 65537", [&](auto& r) { r.documents = {full + "d"}; }, 1},
      // 18 + 31 x 65,536 + rest = 2,097,152 exactly.
      {"total exactly 2 MiB",
       [&](auto& r) {
         r.documents.assign(31, full);
         // The last document comes to 65,518 bytes, below the limit for one document, so this row
         // depends on the total alone.
         r.documents.push_back(std::string(2'097'152 - 18 - 31 * 65'536, 'r'));
       },
       std::nullopt},
      {"total one byte over",
       [&](auto& r) {
         r.documents.assign(31, full);
         // At 65,519 bytes the document is still acceptable by itself; only the total, now
         // 2,097,153, is over.
         r.documents.push_back(std::string(2'097'152 - 18 - 31 * 65'536 + 1, 'r'));
       },
       2},
      {"oversized document that also overflows the total",
       [&](auto& r) {
         r.documents.assign(31, full);
         // The running total is 2,031,634 before this document. Its 65,537 bytes would break both
         // limits, and code 1 proves that the document's own limit is tested before the sum.
         r.documents.push_back(full + "d");
       },
       1},
  };
  for (const Case& c : cases) {
    XPCRerankRequest r = minimalSentenceRerankRequest();
    c.edit(r);
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.code) << c.name;
  }
}

TEST(XPCRerankResponseTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCRerankResponse&)> edit;
    bool valid;
  };
  // Negative zero compares equal to zero, so it counts as non-negative. The 2 MiB row is a run of
  // x and not JSON, yet is expected to pass: the result is judged by its length here.
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"duration 0", [](auto& r) { r.durationSeconds = 0; }, true},
      {"duration -0", [](auto& r) { r.durationSeconds = -0.0; }, true},
      {"duration -0.5", [](auto& r) { r.durationSeconds = -0.5; }, false},
      {"duration NaN", [](auto& r) { r.durationSeconds = std::nan(""); }, false},
      {"duration infinity", [](auto& r) { r.durationSeconds = std::numeric_limits<double>::infinity(); }, false},
      {"query count 2", [](auto& r) { r.queryCount = 2; }, false},
      {"other engine", [](auto& r) { r.engineUsed = "bge_rerank:isolated_v2"; }, false},
      {"empty result", [](auto& r) { r.inlineResultJSON = ""; }, false},
      {"result of 2 MiB", [](auto& r) { r.inlineResultJSON.assign(2'097'152, 'x'); }, true},
      {"result over 2 MiB", [](auto& r) { r.inlineResultJSON.assign(2'097'153, 'x'); }, false},
      {"bad task id", [](auto& r) { r.taskID = "t 1"; }, false},
  };
  for (const Case& c : cases) {
    XPCRerankResponse r = validSentenceRerankResponse();
    c.edit(r);
    // The 4 is the position of malformedResponse, the one error this check raises.
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.valid ? std::nullopt : std::optional<int>(4)) << c.name;
  }
}

TEST(XPCRerankContractTest, WireFormAndDecoding) {
  EXPECT_EQ(minimalSentenceRerankRequest().encode(), R"({"task_id":"t-1","query":"isolation boundary","documents":["doc"],"top_k":1})");
  // The result document travels as a string inside the JSON, which is why its own quotes come out
  // escaped.
  EXPECT_EQ(validSentenceRerankResponse().encode(),
            R"({"task_id":"t-1","inline_result_json":"{\"results\":[]}","duration_seconds":0.25,)"
            R"("engine_used":"bge_rerank:isolated_v1","query_count":1})");
  // Unknown keys are accepted by fromJson, and the record must come out as if the key were absent.
  const auto extra = Json::parse(R"({"task_id":"t-1","query":"q","documents":["d"],"top_k":1,"extra":true})");
  EXPECT_EQ(XPCRerankRequest::fromJson(extra), (XPCRerankRequest{"t-1", "q", {"d"}, 1}));
  // First top_k is missing, then documents is a string where a list is needed. Both must throw,
  // but the type of the exception is left open.
  EXPECT_ANY_THROW(XPCRerankRequest::fromJson(Json::parse(R"({"task_id":"t-1","query":"q","documents":["d"]})")));
  EXPECT_ANY_THROW(XPCRerankRequest::fromJson(Json::parse(R"({"task_id":"t-1","query":"q","documents":"d","top_k":1})")));
  // 0.25 has an exact binary form, so comparing the whole records with == is reliable.
  EXPECT_EQ(XPCRerankResponse::fromJson(validSentenceRerankResponse().toJson()), validSentenceRerankResponse());
  EXPECT_EQ(errorDescription(XPCRerankContractError::inputTooLarge),
            "input_rejected: rerank input exceeds the 2 MiB worker limit");
}

}  // namespace sentence_rerank_contract_test
}  // namespace tolvane
