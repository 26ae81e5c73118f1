/*
 * Pins the limits, error codes and wire form of the chat request, response and timings. Small
 * builders produce payloads of an exact length, count or depth, so that a pair of rows can sit on
 * either side of a limit. The case tables edit a fresh minimal value, call validate() and compare
 * the raised error as a number, which is the position of the case in XPCMLXLLMContractError: 0
 * task id, 1 model id, 2 manifest, 3 payload, 5 malformed response. The remaining tests compare
 * encoded text exactly, decode it again with decodeStandard() and check the message texts.
 */
#include "app/Execution/chat_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/contract_test_support.h"

namespace tolvane {
namespace chat_contract_test {

using contracts::Json;
using contracts::testing::jsonObjectOfSize;
using contracts::testing::raisedCode;

// The smallest request that validates: the manifest is any non-empty text within its cap, and the
// payload uses the prompt form, so no messages are needed.
XPCMLXLLMRequest minimalRequest() {
  return {"task.1", "model-a", "{\"sig\":1}", R"({"prompt":"hi"})", std::nullopt, std::nullopt, std::nullopt};
}

// Repeats one message count times. A count of 0 gives {"messages":[]}, which is refused because an
// empty list is not treated as a missing one.
std::string messagesPayload(std::size_t count, const std::string& message = R"({"role":"user","content":"x"})") {
  std::string s = R"({"messages":[)";
  for (std::size_t i = 0; i < count; ++i) s += (i ? "," : "") + message;
  return s + "]}";
}

// Includes a valid prompt so that the length of the named list is the only thing that can fail.
// The entries are empty objects, since their content is not checked.
std::string listPayload(const std::string& key, std::size_t count) {
  std::string s = R"({"prompt":"p",")" + key + R"(":[)";
  for (std::size_t i = 0; i < count; ++i) s += i ? ",{}" : "{}";
  return s + "]}";
}

// Plain zeros are enough as tool calls because only the length of the list is checked. The message
// has no content key, which is allowed.
std::string toolCallsMessage(std::size_t count) {
  std::string s = R"({"role":"assistant","tool_calls":[)";
  for (std::size_t i = 0; i < count; ++i) s += i ? ",0" : "0";
  return s + "]}";
}

// An object whose empty list lies at level `depth`: {"a":[[...[]...]]}.
std::string nestedPayload(std::size_t depth) {
  // The object is level 0 and the first list level 1, so a depth of 2 gives "a":[[]] with its
  // empty list at level 2. Only the brackets add depth; the prompt stays at level 1.
  return R"({"prompt":"p","a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The top object, "prompt" and a list of `count - 3` numbers: `count` values in all.
std::string payloadWithValues(std::size_t count) {
  std::string s = R"({"prompt":"p","n":[)";
  // Written as i + 3 < count because count - 3 would wrap around to a huge unsigned number for a
  // count below 3. For 20,001 values the list has 19,998 entries, below the limit per container,
  // so the row is refused by the total count alone.
  for (std::size_t i = 0; i + 3 < count; ++i) s += i ? ",0" : "0";
  return s + "]}";
}

TEST(XPCMLXLLMRequestTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCMLXLLMRequest&)> edit;
    // The expected position in the error enum, or nullopt when validation passes. Reordering the
    // enum would break these numbers.
    std::optional<int> code;
  };
  // 16 characters after c_ is the shortest accepted suffix and 64 the longest, as the rows with 15
  // and 65 show.
  const std::string group16 = "c_" + std::string(16, 'a');
  // In the payload size rows the text around the filler takes 21 bytes, 19 before and 2 after, so
  // subtracting 21 gives a payload of exactly 1,048,576 or 1,048,577 bytes. The row with a bad
  // group and an empty manifest pins the order of the checks: code 3 wins over code 2. The blank
  // prompt uses a raw literal so that its \n and \t reach the parser as JSON escapes; real line
  // breaks inside the string would be invalid JSON and fail for another reason.
  const Case cases[] = {
      {"minimal", [](auto&) {}, std::nullopt},
      {"full", [&](auto& r) { r.residentIdleSeconds = 86'400; r.batchGroup = group16; r.batchMaxRows = 8; }, std::nullopt},
      {"task id 160", [](auto& r) { r.taskID = std::string(160, 't'); }, std::nullopt},
      {"task id 161", [](auto& r) { r.taskID = std::string(161, 't'); }, 0},
      {"task id newline", [](auto& r) { r.taskID = "task\n"; }, 0},
      {"model id space", [](auto& r) { r.modelID = "a b"; }, 1},
      {"idle 86401", [](auto& r) { r.residentIdleSeconds = 86'401; }, 3},
      {"idle -1", [](auto& r) { r.residentIdleSeconds = -1; }, 3},
      {"public with 8 rows", [](auto& r) { r.batchGroup = "public"; r.batchMaxRows = 8; }, std::nullopt},
      {"group without rows", [](auto& r) { r.batchGroup = "public"; }, 3},
      {"rows without group", [](auto& r) { r.batchMaxRows = 2; }, 3},
      {"rows 0", [](auto& r) { r.batchGroup = "public"; r.batchMaxRows = 0; }, 3},
      {"rows 9", [](auto& r) { r.batchGroup = "public"; r.batchMaxRows = 9; }, 3},
      {"group c_ 15", [](auto& r) { r.batchGroup = "c_" + std::string(15, 'a'); r.batchMaxRows = 1; }, 3},
      {"group c_ 64", [](auto& r) { r.batchGroup = "c_" + std::string(64, 'a'); r.batchMaxRows = 1; }, std::nullopt},
      {"group c_ 65", [](auto& r) { r.batchGroup = "c_" + std::string(65, 'a'); r.batchMaxRows = 1; }, 3},
      {"group PUBLIC", [](auto& r) { r.batchGroup = "PUBLIC"; r.batchMaxRows = 1; }, 3},
      {"bad group before empty manifest", [](auto& r) { r.batchGroup = "x"; r.batchMaxRows = 1; r.signedManifestJSON.clear(); }, 3},
      {"manifest empty", [](auto& r) { r.signedManifestJSON.clear(); }, 2},
      {"manifest at cap", [](auto& r) { r.signedManifestJSON.assign(2'097'152, 'm'); }, std::nullopt},
      {"manifest over cap", [](auto& r) { r.signedManifestJSON.assign(2'097'153, 'm'); }, 2},
      {"payload empty", [](auto& r) { r.payloadJSON.clear(); }, 3},
      {"payload at cap", [](auto& r) { r.payloadJSON = R"({"prompt":"p","k":")" + std::string(1'048'576 - 21, 'x') + "\"}"; }, std::nullopt},
      {"payload over cap", [](auto& r) { r.payloadJSON = R"({"prompt":"p","k":")" + std::string(1'048'577 - 21, 'x') + "\"}"; }, 3},
      {"payload list", [](auto& r) { r.payloadJSON = "[1]"; }, 3},
      {"payload not json", [](auto& r) { r.payloadJSON = "{"; }, 3},
      {"payload duplicate key", [](auto& r) { r.payloadJSON = R"({"prompt":"a","prompt":"b"})"; }, 3},
      {"payload empty object", [](auto& r) { r.payloadJSON = "{}"; }, 3},
      {"messages empty", [](auto& r) { r.payloadJSON = messagesPayload(0); }, 3},
      {"messages 256", [](auto& r) { r.payloadJSON = messagesPayload(256); }, std::nullopt},
      {"messages 257", [](auto& r) { r.payloadJSON = messagesPayload(257); }, 3},
      {"role capitalised", [](auto& r) { r.payloadJSON = messagesPayload(1, R"({"role":"User"})"); }, std::nullopt},
      {"role unknown", [](auto& r) { r.payloadJSON = messagesPayload(1, R"({"role":"robot"})"); }, 3},
      {"role missing", [](auto& r) { r.payloadJSON = messagesPayload(1, R"({"content":"x"})"); }, 3},
      {"role number", [](auto& r) { r.payloadJSON = messagesPayload(1, R"({"role":1})"); }, 3},
      {"message not object", [](auto& r) { r.payloadJSON = messagesPayload(1, R"("user")"); }, 3},
      {"content list", [](auto& r) { r.payloadJSON = messagesPayload(1, R"({"role":"user","content":[]})"); }, 3},
      {"content null", [](auto& r) { r.payloadJSON = messagesPayload(1, R"({"role":"tool","content":null})"); }, std::nullopt},
      {"tool calls 64", [](auto& r) { r.payloadJSON = messagesPayload(1, toolCallsMessage(64)); }, std::nullopt},
      {"tool calls 65", [](auto& r) { r.payloadJSON = messagesPayload(1, toolCallsMessage(65)); }, 3},
      {"tool calls object", [](auto& r) { r.payloadJSON = messagesPayload(1, R"({"role":"assistant","tool_calls":{}})"); }, std::nullopt},
      {"messages string with prompt", [](auto& r) { r.payloadJSON = R"({"messages":"x","prompt":"hello"})"; }, std::nullopt},
      {"messages string no prompt", [](auto& r) { r.payloadJSON = R"({"messages":"x"})"; }, 3},
      {"prompt blank", [](auto& r) { r.payloadJSON = R"({"prompt":" \n\t\r\n "})"; }, 3},
      {"tools 64", [](auto& r) { r.payloadJSON = listPayload("tools", 64); }, std::nullopt},
      {"tools 65", [](auto& r) { r.payloadJSON = listPayload("tools", 65); }, 3},
      {"tools object", [](auto& r) { r.payloadJSON = R"({"prompt":"p","tools":{}})"; }, std::nullopt},
      {"empty list at level 32", [](auto& r) { r.payloadJSON = nestedPayload(32); }, std::nullopt},
      {"value at level 33", [](auto& r) { r.payloadJSON = nestedPayload(33); }, 3},
      {"20000 values", [](auto& r) { r.payloadJSON = payloadWithValues(20'000); }, std::nullopt},
      {"20001 values", [](auto& r) { r.payloadJSON = payloadWithValues(20'001); }, 3},
  };
  for (const Case& c : cases) {
    // Edits are applied to a new copy, so a row cannot inherit the fault of an earlier one.
    XPCMLXLLMRequest r = minimalRequest();
    c.edit(r);
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.code) << c.name;
  }
}

TEST(XPCMLXLLMRequestTest, WireFormAndStandardDecoding) {
  XPCMLXLLMRequest r = minimalRequest();
  // Manifest and payload are base64 on the wire. Their 9 and 15 bytes are multiples of 3, so the
  // encoded forms of 12 and 20 characters need no padding.
  EXPECT_EQ(r.encode(),
            R"({"task_id":"task.1","model_id":"model-a","signed_manifest_json":"eyJzaWciOjF9",)"
            R"("payload_json":"eyJwcm9tcHQiOiJoaSJ9"})");
  r.residentIdleSeconds = 30;
  r.batchGroup = "public";
  r.batchMaxRows = 4;
  const std::string full = r.encode();
  // Searches for the three optional keys as one unbroken run, which also checks their order.
  EXPECT_NE(full.find(R"("resident_idle_seconds":30,"batch_group":"public","batch_max_rows":4)"), std::string::npos);
  // The error argument is what a failed decode would raise; here decoding succeeds and must
  // restore the original fields.
  auto back = contracts::decodeStandard<XPCMLXLLMRequest>(full, XPCMLXLLMContractError::malformedResponse);
  EXPECT_EQ(back, r);

  // Unknown keys are ignored; nulls of optional keys decode as absent.
  auto extra = contracts::decodeStandard<XPCMLXLLMRequest>(
      R"({"task_id":"t","model_id":"m","signed_manifest_json":"eA==","payload_json":"eyJwcm9tcHQiOiJoaSJ9",)"
      R"("batch_group":null,"other":1})",
      XPCMLXLLMContractError::malformedResponse);
  // That the call returned at all shows the unknown key was tolerated, unlike in the strict
  // caption request decoder. The manifest eA== is the single byte x.
  EXPECT_FALSE(extra.batchGroup.has_value());
}

// Values are positional: duration 1.5, then 3 prompt tokens and 4 completion tokens, with both
// optional fields absent.
XPCMLXLLMResponse minimalResponse() { return {"task.1", "model-a", R"({"id":"c"})", 1.5, 3, 4, std::nullopt, std::nullopt}; }

TEST(XPCMLXLLMResponseTest, ValidateCases) {
  struct Case {
    std::string name;
    std::function<void(XPCMLXLLMResponse&)> edit;
    // A flag is enough here, as a response that fails validation has a single error code, 5.
    bool passes;
  };
  // The batch values sit at their upper limits, 8 rows and 800 for the scaled average, so the full
  // row tests those limits as well. Other rows copy this value and spoil one field.
  const XPCMLXLLMTimings goodTimings{1, 2, 3, 4, 5, true, 8, 800};
  // Negative zero is an accepted duration because it equals 0, while -1e-300 is refused: there is
  // no tolerance around zero. The empty and list results show that the text must hold a JSON
  // object, whatever its size.
  const Case cases[] = {
      {"minimal", [](auto&) {}, true},
      {"full", [&](auto& r) { r.timings = goodTimings; r.nativeFirstTokenMs = 86'400'000; }, true},
      {"result at cap", [](auto& r) { r.inlineResultJSON = jsonObjectOfSize(4'194'304); }, true},
      {"result over cap", [](auto& r) { r.inlineResultJSON = jsonObjectOfSize(4'194'305); }, false},
      {"result list", [](auto& r) { r.inlineResultJSON = "[]"; }, false},
      {"result empty", [](auto& r) { r.inlineResultJSON.clear(); }, false},
      {"duration -0", [](auto& r) { r.durationSeconds = -0.0; }, true},
      {"duration NaN", [](auto& r) { r.durationSeconds = std::nan(""); }, false},
      {"duration negative", [](auto& r) { r.durationSeconds = -1e-300; }, false},
      {"prompt tokens negative", [](auto& r) { r.promptTokens = -1; }, false},
      {"completion tokens negative", [](auto& r) { r.completionTokens = -1; }, false},
      {"bad task id", [](auto& r) { r.taskID = ""; }, false},
      {"bad model id", [](auto& r) { r.modelID = "m/x"; }, false},
      {"avg x100 99", [&](auto& r) { r.timings = goodTimings; r.timings->batchRowsAvgX100 = 99; }, false},
      {"avg x100 801", [&](auto& r) { r.timings = goodTimings; r.timings->batchRowsAvgX100 = 801; }, false},
      {"rows max 0", [&](auto& r) { r.timings = goodTimings; r.timings->batchRowsMax = 0; }, false},
      {"decode tokens -1", [&](auto& r) { r.timings = goodTimings; r.timings->decodeTokens = -1; }, false},
      {"load ms over", [&](auto& r) { r.timings = goodTimings; r.timings->loadMs = 86'400'001; }, false},
      {"native first token over", [](auto& r) { r.nativeFirstTokenMs = 86'400'001; }, false},
  };
  for (const Case& c : cases) {
    XPCMLXLLMResponse r = minimalResponse();
    c.edit(r);
    EXPECT_EQ(raisedCode([&] { r.validate(); }), c.passes ? std::nullopt : std::optional<int>(5)) << c.name;
  }
}

TEST(XPCMLXLLMResponseTest, RoundTripAndEncodingRefusesNonFinite) {
  XPCMLXLLMResponse r = minimalResponse();
  // Sets the average without the maximum. Unlike the request's batch fields, these two are
  // independent, so one may be absent.
  r.timings = XPCMLXLLMTimings{1, 2, 3, 4, 5, false, std::nullopt, 150};
  r.nativeFirstTokenMs = 7;
  const std::string text = r.encode();
  // timings is a nested object with its own keys, while the inline result stays an escaped string.
  // The absent batch_rows_max is left out.
  EXPECT_EQ(text,
            R"({"task_id":"task.1","model_id":"model-a","inline_result_json":"{\"id\":\"c\"}","duration_seconds":1.5,)"
            R"("prompt_tokens":3,"completion_tokens":4,"timings":{"materialize_ms":1,"load_ms":2,"first_token_ms":3,)"
            R"("decode_ms":4,"decode_tokens":5,"resident_hit":false,"batch_rows_avg_x100":150},"native_first_token_ms":7})");
  EXPECT_EQ(contracts::decodeStandard<XPCMLXLLMResponse>(text, XPCMLXLLMContractError::malformedResponse), r);
  // Required keys are missing, so decoding fails with the error passed in, which is code 5.
  EXPECT_EQ(raisedCode([] {
              contracts::decodeStandard<XPCMLXLLMResponse>(R"({"task_id":"t"})", XPCMLXLLMContractError::malformedResponse);
            }),
            5);
  // JSON has no NaN, so writing the number throws. The exception is the JSON library's and not a
  // contract error, because encode() does not call validate() first.
  r.durationSeconds = std::nan("");
  EXPECT_THROW(r.encode(), json::JsonError);
}

TEST(XPCMLXLLMContractErrorTest, Messages) {
  const std::pair<XPCMLXLLMContractError, std::string_view> cases[] = {
      {XPCMLXLLMContractError::invalidTaskID, "XPC MLX request has an invalid task id"},
      {XPCMLXLLMContractError::invalidModelID, "XPC MLX request has an invalid model id"},
      {XPCMLXLLMContractError::invalidManifest, "XPC MLX request requires a bounded signed model manifest"},
      {XPCMLXLLMContractError::invalidPayload, "input_rejected: MLX request JSON is invalid or exceeds 1 MiB"},
      {XPCMLXLLMContractError::resultTooLarge, "result_rejected: MLX response exceeds 4 MiB"},
      {XPCMLXLLMContractError::malformedResponse, "isolated MLX worker returned an invalid response"},
  };
  // Cases are paired with their texts explicitly, so this table, unlike the numeric codes above,
  // does not depend on enum order.
  for (auto [e, message] : cases) EXPECT_EQ(errorDescription(e), message);
}

}  // namespace chat_contract_test
}  // namespace tolvane
