// Chat templates of the catalogue's families, rendered against transformers'
// apply_chat_template (test-support/reference/make_template_reference.py).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/json.h"
#include "engine/template/chat_template.h"
#include "test-support/reference/reference_file.h"

namespace nerrin {
namespace {

// Turns a case's message list into the engine's messages in the same order. Role and content are
// set when the message is built, the other fields one by one afterwards.
std::vector<ChatMessage> messages_of(const Json& list) {
  std::vector<ChatMessage> out;
  for (const Json& m : list.as_array()) {
    ChatMessage message{m.at("role").as_string(), m.at("content").as_string()};
    message.has_image = m.at("has_image").as_bool();
    for (const Json& call : m.at("tool_calls").as_array()) {
      // The arguments stay JSON text here; parsing them is left to the rendering under test.
      message.tool_calls.push_back(
          {call.at("id").as_string(), call.at("name").as_string(), call.at("arguments_json").as_string()});
    }
    message.tool_call_id = m.at("tool_call_id").as_string();
    out.push_back(std::move(message));
  }
  return out;
}

class ChatTemplateReference : public ::testing::TestWithParam<const char*> {};

TEST_P(ChatTemplateReference, RenderingsMatchTransformers) {
  const std::string family = GetParam();
  const Json ref = Json::parse(tolvane::testing::readReferenceFile("templates/" + family + ".reference.json"));
  // Parsed once for all cases, so a render that changed the template would show up in a later
  // case.
  const ChatTemplate chat = ChatTemplate::parse(ref.at("template").as_string());
  for (const Json& c : ref.at("cases").as_array()) {
    // Made anew for each case, so flags set by one case cannot reach the next.
    ChatTemplateContext context;
    context.bos_token = ref.at("bos_token").as_string();
    context.eos_token = ref.at("eos_token").as_string();
    context.add_generation_prompt = c.at("add_generation_prompt").as_bool();
    context.tools_json = c.at("tools_json").as_string();
    for (const auto& [name, value] : c.at("extra_flags").as_object()) context.extra_flags[name] = value.as_bool();
    const std::string& expected = c.at("rendered").as_string();
    // The cases share one test, so the trace tells which of them failed.
    SCOPED_TRACE(family + " rendering: \"" + expected + "\"");
    EXPECT_EQ(chat.render(messages_of(c.at("messages")), context), expected);
  }
}

// Each value names both the reference file and the test, so it may hold only characters GoogleTest
// accepts in test names.
INSTANTIATE_TEST_SUITE_P(Families, ChatTemplateReference, ::testing::Values("qwen3", "gemma3"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nerrin
