/*
 * Exercises argument decoding, call ids, message reading, tool definitions and the streaming
 * processor through the public functions alone. JSON results are mostly compared as dumped text,
 * which also pins down key order and whether a number is written as 3 or 3.0. The processor tests
 * feed chunks by hand and then flush, as a caller reading a stream would.
 */
#include "app/Execution/chat_tool_calls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvane::lm {
namespace chat_tool_calls_test {

using nlohmann::json;

TEST(ToolCallsTest, DecodesArguments) {
  // 3.0 and the nested 1.0 turn into integers, whereas 1e16 exceeds the size limit and remains a
  // double.
  const json object = json::parse(R"({"a":3.0,"b":2.5,"c":1e16,"d":true,"e":[1.0,null]})");
  EXPECT_EQ(decodeToolArguments(&object).dump(), R"({"a":3,"b":2.5,"c":1e+16,"d":true,"e":[1,null]})");
  // Assigning a C++ string makes a JSON string and parses nothing, so this is the case of an
  // object wrapped in text.
  const json asString = R"({"a":1})";
  EXPECT_EQ(decodeToolArguments(&asString), (json{{"a", 1}}));
  const json notJson = "not json";
  EXPECT_EQ(decodeToolArguments(&notJson), (json{{"_raw", "not json"}}));
  const json array = json::array({1, 2});
  EXPECT_EQ(decodeToolArguments(&array), json::object());
  const json empty = "";
  EXPECT_EQ(decodeToolArguments(&empty), json::object());
  EXPECT_EQ(decodeToolArguments(nullptr), json::object());
}

TEST(ToolCallsTest, ArgumentsAreCompactWithSortedKeys) {
  EXPECT_EQ(argumentsJSONString(json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
  // The byte 0xFF never occurs in valid UTF-8, so writing the value fails and the fallback is
  // returned.
  EXPECT_EQ(argumentsJSONString(json{{"a", std::string("\xff")}}), "{}");
}

TEST(ToolCallsTest, InventsCallIdsFromTheTaskId) {
  const std::vector<ToolCall> calls{{"", "f", "{}"}, {"", "g", R"({"a":1})"}, {"own", "h", "{}"}};
  // Without hyphens the id has 32 characters; the first 24 are 8 a, 4 b, 4 c, 4 d and 4 e. The
  // third call keeps its own id.
  const json out = openAIToolCalls(calls, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["id"], "call_aaaaaaaabbbbccccddddeeee_0");
  EXPECT_EQ(out[1]["id"], "call_aaaaaaaabbbbccccddddeeee_1");
  EXPECT_EQ(out[2]["id"], "own");
  EXPECT_EQ(out[1].dump(),
            R"({"function":{"arguments":"{\"a\":1}","name":"g"},"id":"call_aaaaaaaabbbbccccddddeeee_1","type":"function"})");
}

TEST(ToolCallsTest, ChatMessagesFromThePayload) {
  struct Case {
    const char* payload;
    std::vector<ChatMessage> messages;
  };
  // The third row drops the empty system turn but keeps the empty tool turn, so its prompt is not
  // used, and the numeric call id is ignored. In the last row the stray string rejects the whole
  // list, and the prompt takes over.
  const Case cases[] = {
      {R"({"messages":[{"role":"USER","content":"hi"}]})", {{"user", "hi", {}, {}}}},
      {R"({"messages":[{"content":"a"},{"role":"developer","content":"b"}]})", {{"user", "a", {}, {}}, {"user", "b", {}, {}}}},
      {R"({"messages":[{"role":"system","content":""},{"role":"tool","content":"","tool_call_id":7}],"prompt":"p"})",
       {{"tool", "", {}, {}}}},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"a\":1}"}},{"function":{}}]},
                       {"role":"tool","content":"r","tool_call_id":"c1"}]})",
       {{"assistant", "", {{"c1", "f", R"({"a":1})"}}, {}}, {"tool", "r", {}, "c1"}}},
      {R"({"messages":[{"role":"user","content":""}],"prompt":" hi "})", {{"user", " hi ", {}, {}}}},
      {R"({"messages":[{"role":"user","content":"x"},"oops"],"prompt":"p"})", {{"user", "p", {}, {}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(chatMessages(json::parse(c.payload)), c.messages) << c.payload;
  EXPECT_THROW(chatMessages(json{{"prompt", "  \n"}}), ChatPayloadError);
  EXPECT_THROW(chatMessages(json::parse("{}")), ChatPayloadError);
}

TEST(ToolCallsTest, ToolSpecsKeepNamedFunctions) {
  EXPECT_FALSE(toolSpecs(json::parse(R"({"tools":[{"function":{"name":""}}]})")).has_value());
  EXPECT_FALSE(toolSpecs(json::parse(R"({"tools":"x"})")).has_value());
  // The entry without a function is skipped, and 2.0 inside the kept one comes out as 2.
  const auto specs = toolSpecs(json::parse(R"({"tools":[{"type":"function","function":{"name":"f","n":2.0}},{"x":1}]})"));
  ASSERT_TRUE(specs.has_value());
  ASSERT_EQ(specs->size(), 1u);
  EXPECT_EQ((*specs)[0].dump(), R"({"function":{"n":2,"name":"f"},"type":"function"})");
}

TEST(ToolCallsTest, ProcessorSeparatesMarkupAcrossChunks) {
  auto p = makeJsonToolCallProcessor();
  std::string shown;
  // Both tags are split between chunks. The first chunk shows "Let me " and holds "<tool"; the
  // last completes the closing tag and shows " done", which accounts for the two spaces in the
  // result.
  for (const char* chunk : {"Let me <tool", "_call>{\"name\": \"get_weather\", \"argu", "ments\": {\"city\": \"Oslo\"}}</tool_",
                            "call> done"})
    if (auto v = p->processChunk(chunk)) shown += *v;
  shown += p->endOfStream();
  EXPECT_EQ(shown, "Let me  done");
  ASSERT_EQ(p->toolCalls().size(), 1u);
  EXPECT_EQ(p->toolCalls()[0].name, "get_weather");
  EXPECT_EQ(p->toolCalls()[0].argumentsJSON, R"({"city":"Oslo"})");
}

TEST(ToolCallsTest, ProcessorShowsMarkupWithoutACall) {
  auto p = makeJsonToolCallProcessor();
  EXPECT_EQ(p->processChunk("a<tool_call>oops</tool_call>b").value_or(""), "a<tool_call>oops</tool_call>b");
  // Nothing is visible while the section is open, so the empty optional is read as "".
  EXPECT_EQ(p->processChunk("<tool_call>{\"name\":").value_or(""), "");
  // The flush puts back the opening tag that was removed from the buffer when the section began.
  EXPECT_EQ(p->endOfStream(), "<tool_call>{\"name\":");
  EXPECT_TRUE(p->toolCalls().empty());
}

}  // namespace chat_tool_calls_test
}  // namespace tolvane::lm
