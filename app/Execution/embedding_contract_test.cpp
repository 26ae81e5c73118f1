/*
 * Pins the limits, error codes and wire form of the embedding contract. Validation tests are
 * tables: each case edits a fresh valid object, so the outcome comes from that edit alone.
 * Expected codes are the numeric values of the error enum. Response cases edit a result document
 * and the response around it, then write the document back into the response before validating.
 */
#include "app/Execution/embedding_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/contract_test_support.h"

namespace tolvane {
namespace embedding_contract_test {

using contracts::Json;
using contracts::testing::raisedCode;

// Valid as it stands. The manifest is the three bytes "man", which keeps the encoded text in the
// wire test short.
XPCMLXEmbedRequest minimalEmbedRequest() { return {"t.1", "embed-m", "man", {"hello"}, std::nullopt}; }

TEST(XPCMLXEmbedRequestTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCMLXEmbedRequest&)> edit;
    // Empty means that nothing is raised; otherwise 0 is the task id, 1 the model id, 2 the
    // manifest and 3 the inputs or the idle time.
    std::optional<int> code;
  };
  // Exactly the cap for one input. Cases capture it by reference, so it must outlive the table.
  const std::string big(98'304, 'x');
  // Limits are tested in pairs, at the last accepted value and one past it. The case with a blank
  // in the task id also clears the inputs, and code 0 shows that the id is checked first. The 43
  // inputs are far below the count limit of 256, so only the total size can refuse them.
  const Case cases[] = {
      {"minimal", [](auto&) {}, std::nullopt},
      {"full", [](auto& r) { r.residentIdleSeconds = 86'400; }, std::nullopt},
      {"task id 160", [](auto& r) { r.taskID.assign(160, 'a'); }, std::nullopt},
      {"task id 161", [](auto& r) { r.taskID.assign(161, 'a'); }, 0},
      {"task id blank and bad inputs", [](auto& r) { r.taskID = "a b"; r.inputs.clear(); }, 0},
      {"model id bad", [](auto& r) { r.modelID = "m:1"; }, 1},
      {"manifest empty", [](auto& r) { r.signedManifestJSON.clear(); }, 2},
      {"manifest at cap", [](auto& r) { r.signedManifestJSON.assign(2'097'152, 'm'); }, std::nullopt},
      {"manifest over cap", [](auto& r) { r.signedManifestJSON.assign(2'097'153, 'm'); }, 2},
      {"idle 86401", [](auto& r) { r.residentIdleSeconds = 86'401; }, 3},
      {"idle -1", [](auto& r) { r.residentIdleSeconds = -1; }, 3},
      {"no inputs", [](auto& r) { r.inputs.clear(); }, 3},
      {"256 inputs", [](auto& r) { r.inputs.assign(256, "x"); }, std::nullopt},
      {"257 inputs", [](auto& r) { r.inputs.assign(257, "x"); }, 3},
      {"input at cap", [&](auto& r) { r.inputs = {big}; }, std::nullopt},
      {"input over cap", [&](auto& r) { r.inputs = {big + "x"}; }, 3},
      {"42 inputs at cap", [&](auto& r) { r.inputs.assign(42, big); }, std::nullopt},
      {"43 inputs at cap", [&](auto& r) { r.inputs.assign(43, big); }, 3},
      {"blank input", [](auto& r) { r.inputs = {" "}; }, std::nullopt},
      {"empty input", [](auto& r) { r.inputs = {"a", ""}; }, 3},
  };
  for (const Case& c : cases) {
    XPCMLXEmbedRequest r = minimalEmbedRequest();
    c.edit(r);
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.code) << c.name;
  }
}

TEST(XPCMLXEmbedRequestTest, WireForm) {
  XPCMLXEmbedRequest r = minimalEmbedRequest();
  // The manifest travels as base64, "bWFu" for "man", and the unset idle time is left out rather
  // than written as null.
  EXPECT_EQ(r.encode(), R"({"task_id":"t.1","model_id":"embed-m","signed_manifest_json":"bWFu","inputs":["hello"]})");
  r.residentIdleSeconds = 5;
  EXPECT_EQ(contracts::decodeStandard<XPCMLXEmbedRequest>(r.encode(), XPCMLXEmbedContractError::malformedResponse), r);
  // The manifest text is not valid base64, so decoding itself fails and reports the code passed
  // in, 5, instead of the manifest's own code 2.
  EXPECT_EQ(raisedCode([] {
              contracts::decodeStandard<XPCMLXEmbedRequest>(
                  R"({"task_id":"t","model_id":"m","signed_manifest_json":"b!==","inputs":["a"]})",
                  XPCMLXEmbedContractError::malformedResponse);
            }),
            5);
}

// Builds a document that passes for a request to "embed-m" with that many inputs: indices count
// from 0, all vectors have two numbers, and both usage counts equal the token count.
Json resultDocument(std::size_t entries, std::int64_t tokens) {
  Json data = Json::array();
  for (std::size_t i = 0; i < entries; ++i) data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", {0.5, -1.0}}});
  return {{"object", "list"}, {"model", "embed-m"}, {"data", data},
          {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}};
}

// The token count must equal the one given to resultDocument, or the usage check fails; 7 is the
// default that the cases share.
XPCMLXEmbedResponse responseFor(const Json& doc, std::int64_t tokens = 7) {
  return {"t.1", json::dump(doc), 0.25, std::string(XPCMLXEmbedResponse::kEngineUsed), tokens, std::nullopt};
}

TEST(XPCMLXEmbedResponseTest, ValidateForRequest) {
  XPCMLXEmbedRequest request = minimalEmbedRequest();
  // Two inputs are needed to test swapped indices and vectors of different lengths.
  request.inputs = {"a", "b"};
  struct Case {
    std::string name;
    std::function<void(Json&, XPCMLXEmbedResponse&)> edit;
    bool passes;
  };
  // Edits that could break two rules are balanced to isolate one. The empty vector case empties
  // both entries, so their lengths still agree, and the zero token case sets usage to 0 as well,
  // so only the lower bound of 1 can refuse it.
  const Case cases[] = {
      {"minimal", [](auto&, auto&) {}, true},
      {"one entry short", [](Json& d, auto&) { d["data"].erase(1); }, false},
      {"indices out of order", [](Json& d, auto&) { d["data"][0]["index"] = 1; d["data"][1]["index"] = 0; }, false},
      {"vector lengths differ", [](Json& d, auto&) { d["data"][1]["embedding"].push_back(1.0); }, false},
      {"empty vector", [](Json& d, auto&) { d["data"][0]["embedding"] = Json::array(); d["data"][1]["embedding"] = Json::array(); }, false},
      {"vector 16384", [](Json& d, auto&) { for (auto& e : d["data"]) e["embedding"] = std::vector<double>(16'384, -0.5); }, true},
      {"vector 16385", [](Json& d, auto&) { for (auto& e : d["data"]) e["embedding"] = std::vector<double>(16'385, 0.5); }, false},
      {"vector with string", [](Json& d, auto&) { d["data"][0]["embedding"][0] = "x"; }, false},
      {"entry object wrong", [](Json& d, auto&) { d["data"][0]["object"] = "vector"; }, false},
      {"model differs", [](Json& d, auto&) { d["model"] = "other"; }, false},
      {"object not list", [](Json& d, auto&) { d["object"] = "dict"; }, false},
      {"total tokens differ", [](Json& d, auto&) { d["usage"]["total_tokens"] = 8; }, false},
      {"usage missing", [](Json& d, auto&) { d.erase("usage"); }, false},
      {"extra members", [](Json& d, auto&) { d["extra"] = 1; }, true},
      {"token count 0", [](Json& d, auto& r) { d["usage"] = {{"prompt_tokens", 0}, {"total_tokens", 0}}; r.tokenCount = 0; }, false},
      {"task id differs", [](auto&, auto& r) { r.taskID = "t.2"; }, false},
      {"engine differs", [](auto&, auto& r) { r.engineUsed = "llama_embed:other"; }, false},
  };
  for (const Case& c : cases) {
    Json doc = resultDocument(2, 7);
    XPCMLXEmbedResponse r = responseFor(doc);
    c.edit(doc, r);
    // The response was built from the unedited document, so the text has to be written again for
    // edits to the document to count.
    r.inlineResultJSON = json::dump(doc);
    EXPECT_EQ(raisedCode([&] { r.validate(request); }), c.passes ? std::nullopt : std::optional<int>(5)) << c.name;
  }
  XPCMLXEmbedResponse notJson = responseFor(resultDocument(2, 7));
  // This text passes the field checks, so the failure comes from the parser and is not a contract
  // error.
  notJson.inlineResultJSON = "not json";
  EXPECT_THROW(notJson.validate(request), json::JsonError);
}

TEST(XPCMLXEmbedResponseTest, ValidateAndWireForm) {
  XPCMLXEmbedResponse r = responseFor(resultDocument(1, 3), 3);
  // A run of x is not JSON but passes, because validate() without a request checks size and never
  // parses the text.
  r.inlineResultJSON = std::string(8'388'608, 'x');
  EXPECT_EQ(raisedCode([&] { r.validate(); }), std::nullopt);
  r.inlineResultJSON += "x";
  EXPECT_EQ(raisedCode([&] { r.validate(); }), 5);
  // The loose end of what the field checks accept: negative zero duration, no tokens and an
  // unknown engine tag. Validating against a request would refuse the last two.
  r = {"t", "{}", -0.0, "e", 0, true};
  EXPECT_EQ(raisedCode([&] { r.validate(); }), std::nullopt);
  EXPECT_EQ(r.encode(),
            R"({"task_id":"t","inline_result_json":"{}","duration_seconds":-0.0,"engine_used":"e","token_count":0,"resident_hit":true})");
  // Equality treats -0.0 and 0.0 as the same, so only the text comparison above proves that the
  // sign is kept.
  EXPECT_EQ(contracts::decodeStandard<XPCMLXEmbedResponse>(r.encode(), XPCMLXEmbedContractError::malformedResponse), r);
  // Each edit spoils one field of the accepted response, on its own copy.
  for (auto edit : std::initializer_list<std::function<void(XPCMLXEmbedResponse&)>>{
           [](auto& x) { x.taskID.clear(); }, [](auto& x) { x.engineUsed.clear(); },
           [](auto& x) { x.tokenCount = -1; }, [](auto& x) { x.durationSeconds = std::nan(""); },
           [](auto& x) { x.inlineResultJSON.clear(); }}) {
    XPCMLXEmbedResponse bad = r;
    edit(bad);
    EXPECT_EQ(raisedCode([&] { bad.validate(); }), 5);
  }
}

TEST(XPCMLXEmbedContractErrorTest, Messages) {
  using E = XPCMLXEmbedContractError;
  const std::pair<E, std::string_view> cases[] = {
      {E::invalidTaskID, "embedding request carried an invalid task id"},
      {E::invalidModelID, "embedding request carried an invalid model id"},
      {E::invalidManifest, "embedding request carried no usable signed model manifest"},
      {E::invalidInputs, "embedding request inputs were empty, oversized, or too numerous"},
      {E::resultTooLarge, "embedding result exceeded the isolated worker's response cap"},
      {E::malformedResponse, "isolated embedding worker returned a malformed response"},
  };
  for (auto [e, message] : cases) EXPECT_EQ(errorDescription(e), message);
}

}  // namespace embedding_contract_test
}  // namespace tolvane
