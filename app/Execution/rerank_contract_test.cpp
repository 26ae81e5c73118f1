/*
 * Pins the limits, JSON text and error messages of the rerank contract. The table tests start from
 * a valid request or reply, change one aspect per case and compare the raised code, so a failure
 * points at a single rule. Codes are written as numbers that follow the order of the error enum,
 * which means that reordering its enumerators breaks these tests.
 */
#include "app/Execution/rerank_contract.h"

#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/contract_test_support.h"

namespace tolvane {
namespace rerank_contract_test {

using contracts::Json;
using contracts::testing::raisedCode;

// The values fill the fields by position, so the order here must follow the struct's declaration.
// Both optional fields are left unset.
XPCMLXRerankRequest minimalRerankRequest() { return {"r-1", "rerank.m", "man", "what is x", {"doc a"}, std::nullopt, std::nullopt}; }

TEST(XPCMLXRerankRequestTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCMLXRerankRequest&)> edit;
    // The expected enum value as a number, such as 3 for invalidInputs; nullopt means that nothing
    // is raised.
    std::optional<int> code;
  };
  // Exactly at the size limit for one document, so one more byte must be refused.
  const std::string fullDoc(16'384, 'd');
  // Limits are tested on both sides. For the shared budget, 63 full documents take 1,032,192 bytes
  // and fit with the 9-byte query, while 64 take 1,048,576 and leave no room for it. The mostly
  // blank query holds a letter, so only its length of 4,097 can refuse it. A document of one space
  // passes, because documents are tested for being empty, not blank.
  const Case cases[] = {
      {"minimal", [](auto&) {}, std::nullopt},
      {"full", [](auto& r) { r.instruction = "rank"; r.residentIdleSeconds = 86'400; }, std::nullopt},
      {"bad task id", [](auto& r) { r.taskID = ""; }, 0},
      {"bad model id", [](auto& r) { r.modelID = "m m"; }, 1},
      {"manifest over cap", [](auto& r) { r.signedManifestJSON.assign(2'097'153, 'm'); }, 2},
      {"idle -1", [](auto& r) { r.residentIdleSeconds = -1; }, 3},
      {"query blank", [](auto& r) { r.query = " \n\r\n"; }, 3},
      {"query 4096", [](auto& r) { r.query.assign(4'096, 'q'); }, std::nullopt},
      {"query 4097 mostly blank", [](auto& r) { r.query = "q" + std::string(4'096, ' '); }, 3},
      {"instruction 1024", [](auto& r) { r.instruction = std::string(1'024, 'i'); }, std::nullopt},
      {"instruction 1025", [](auto& r) { r.instruction = std::string(1'025, 'i'); }, 3},
      {"instruction empty", [](auto& r) { r.instruction = ""; }, 3},
      {"instruction blank", [](auto& r) { r.instruction = "\t"; }, 3},
      {"100 documents", [](auto& r) { r.documents.assign(100, "d"); }, std::nullopt},
      {"101 documents", [](auto& r) { r.documents.assign(101, "d"); }, 3},
      {"no documents", [](auto& r) { r.documents.clear(); }, 3},
      {"document 16384", [&](auto& r) { r.documents = {fullDoc}; }, std::nullopt},
      {"document 16385", [&](auto& r) { r.documents = {fullDoc + "d"}; }, 3},
      {"document empty", [](auto& r) { r.documents = {""}; }, 3},
      {"document blank", [](auto& r) { r.documents = {" "}; }, std::nullopt},
      {"64 full documents with query", [&](auto& r) { r.documents.assign(64, fullDoc); }, 3},
      {"63 full documents with query", [&](auto& r) { r.documents.assign(63, fullDoc); }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no edit carries over into the next.
    XPCMLXRerankRequest r = minimalRerankRequest();
    c.edit(r);
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.code) << c.name;
  }
}

TEST(XPCMLXRerankRequestTest, WireForm) {
  XPCMLXRerankRequest r = minimalRerankRequest();
  // Compares the exact text, which fixes the key order and shows that unset optional fields are
  // left out. The manifest "man" appears as its Base64 form.
  EXPECT_EQ(r.encode(),
            R"({"task_id":"r-1","model_id":"rerank.m","signed_manifest_json":"bWFu","query":"what is x","documents":["doc a"]})");
  // Sets both optional fields so that the round trip covers them too.
  r.instruction = "Judge";
  r.residentIdleSeconds = 10;
  EXPECT_EQ(contracts::decodeStandard<XPCMLXRerankRequest>(r.encode(), XPCMLXRerankContractError::malformedResponse), r);
  // An explicit null must read the same as a missing instruction.
  auto withNull = contracts::decodeStandard<XPCMLXRerankRequest>(
      R"({"task_id":"r","model_id":"m","signed_manifest_json":"bWFu","query":"q","documents":["d"],"instruction":null})",
      XPCMLXRerankContractError::malformedResponse);
  EXPECT_FALSE(withNull.instruction.has_value());
}

// Agrees with the minimal request's model, with a request of two documents and with a token count
// of 40; the test below supplies the last two.
Json resultDocument() {
  return {{"object", "list"},
          {"model", "rerank.m"},
          {"results", {{{"index", 0}, {"relevance_score", 0.2}}, {{"index", 1}, {"relevance_score", 0.9}}}},
          {"usage", {{"prompt_tokens", 40}, {"total_tokens", 40}}},
          {"tolvane", {{"truncated_documents", 0}}}};
}

TEST(XPCMLXRerankResponseTest, ValidateForRequest) {
  XPCMLXRerankRequest request = minimalRerankRequest();
  request.documents = {"a", "b"};
  struct Case {
    std::string name;
    std::function<void(Json&, XPCMLXRerankResponse&)> edit;
    bool passes;
  };
  // Swapping the entries fails because index 1 then stands at position 0. Scores of 0 and 1 pass
  // as integers, at both ends of the range. A truncation count of 2 equals the number of
  // documents, and 3 exceeds it. The token count cases change the usage and the reply together, so
  // the range decides the outcome and not a mismatch between the two.
  const Case cases[] = {
      {"minimal", [](auto&, auto&) {}, true},
      {"sorted by score", [](Json& d, auto&) { std::swap(d["results"][0], d["results"][1]); }, false},
      {"score 1.0001", [](Json& d, auto&) { d["results"][0]["relevance_score"] = 1.0001; }, false},
      {"score -0.1", [](Json& d, auto&) { d["results"][0]["relevance_score"] = -0.1; }, false},
      {"score string", [](Json& d, auto&) { d["results"][0]["relevance_score"] = "0.5"; }, false},
      {"score 0 and 1", [](Json& d, auto&) { d["results"][0]["relevance_score"] = 0; d["results"][1]["relevance_score"] = 1; }, true},
      {"no tolvane", [](Json& d, auto&) { d.erase("tolvane"); }, false},
      {"truncated 2", [](Json& d, auto&) { d["tolvane"]["truncated_documents"] = 2; }, true},
      {"truncated 3", [](Json& d, auto&) { d["tolvane"]["truncated_documents"] = 3; }, false},
      {"too few results", [](Json& d, auto&) { d["results"].erase(1); }, false},
      {"empty entry", [](Json& d, auto&) { d["results"][1] = Json::object(); }, false},
      {"token count 102400", [](Json& d, auto& r) { d["usage"] = {{"prompt_tokens", 102'400}, {"total_tokens", 102'400}}; r.tokenCount = 102'400; }, true},
      {"token count 102401", [](Json& d, auto& r) { d["usage"] = {{"prompt_tokens", 102'401}, {"total_tokens", 102'401}}; r.tokenCount = 102'401; }, false},
      {"token count 0", [](Json& d, auto& r) { d["usage"] = {{"prompt_tokens", 0}, {"total_tokens", 0}}; r.tokenCount = 0; }, false},
      {"engine differs", [](auto&, auto& r) { r.engineUsed = "mlx_rerank:other"; }, false},
  };
  for (const Case& c : cases) {
    Json doc = resultDocument();
    XPCMLXRerankResponse r{"r-1", "", 0.5, std::string(XPCMLXRerankResponse::kEngineUsed), 40, std::nullopt};
    c.edit(doc, r);
    // Written after the edit, since the edit changes the document and not its text.
    r.inlineResultJSON = json::dump(doc);
    EXPECT_EQ(raisedCode([&] { r.validate(request); }), c.passes ? std::nullopt : std::optional<int>(6)) << c.name;
  }
  // The other fields are valid, so the check gets as far as parsing, and the parser's own
  // exception comes through instead of a contract error.
  XPCMLXRerankResponse notJson{"r-1", "[", 0.5, std::string(XPCMLXRerankResponse::kEngineUsed), 40, std::nullopt};
  EXPECT_THROW(notJson.validate(request), json::JsonError);
}

TEST(XPCMLXRerankResponseTest, ResultCapAndWireForm) {
  // The check without a request looks only at the plain fields: this text is not JSON and the
  // engine is not the expected one, yet it passes at exactly the size cap.
  XPCMLXRerankResponse r{"r-1", std::string(1'048'576, 'x'), 0, "e", 1, std::nullopt};
  EXPECT_EQ(raisedCode([&] { r.validate(); }), std::nullopt);
  r.inlineResultJSON += "x";
  EXPECT_EQ(raisedCode([&] { r.validate(); }), 6);
  // A resident hit of false is a set value, so it must appear in the JSON, unlike an unset one.
  r = {"r-1", "{}", 1.5, "e", 2, false};
  EXPECT_EQ(r.encode(), R"({"task_id":"r-1","inline_result_json":"{}","duration_seconds":1.5,"engine_used":"e","token_count":2,"resident_hit":false})");
  EXPECT_EQ(contracts::decodeStandard<XPCMLXRerankResponse>(r.encode(), XPCMLXRerankContractError::malformedResponse), r);
}

TEST(XPCMLXRerankContractErrorTest, Messages) {
  using E = XPCMLXRerankContractError;
  // Holds one row per enumerator; a new error needs its row added by hand.
  const std::pair<E, std::string_view> cases[] = {
      {E::invalidTaskID, "rerank request carried an invalid task id"},
      {E::invalidModelID, "rerank request carried an invalid model id"},
      {E::invalidManifest, "rerank request carried no usable signed model manifest"},
      {E::invalidInputs, "input_rejected: rerank query or documents were empty, oversized, or too numerous"},
      {E::queryTooLong, "input_rejected: rerank query and instruction leave no room for the document"},
      {E::resultTooLarge, "rerank result exceeded the isolated worker's response cap"},
      {E::malformedResponse, "isolated rerank worker returned a malformed response"},
  };
  for (auto [e, message] : cases) EXPECT_EQ(errorDescription(e), message);
}

}  // namespace rerank_contract_test
}  // namespace tolvane
