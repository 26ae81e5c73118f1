/*
 * Pins how messages, context variables and a model directory's files reach a chat template. Most
 * of the rendering tests call outcome(), which gives back either the rendered text or the error's
 * message, so success and failure are compared as one string. The loading tests write real files
 * into a temporary directory, load from it, and check the template chosen as well as the tokens
 * stored in the context. That context is then passed on to render, which is how a token from the
 * configuration ends up in the text.
 */
#include "engine/template/chat_template.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/template/template_test_support.h"

namespace nerrin {
namespace {

using testing::outcome;

// Values print as Python would print them, and tools and documents are None when absent, not
// undefined. A plain message shows only its role and content.
TEST(ChatTemplateTest, MessagesAndContextVariables) {
  const std::vector<ChatMessage> messages = {{"user", "Hi", false}, {"assistant", "Hello", false}};
  ChatTemplateContext context;
  context.add_generation_prompt = true;
  context.bos_token = "<s>";
  EXPECT_EQ(outcome("{{ bos_token }}{% for m in messages %}{{ m.role }}:{{ m['content'] }};{% endfor %}"
                    "{{ add_generation_prompt }}{{ tools }}{{ documents }}",
                    messages, context),
            "<s>user:Hi;assistant:Hello;TrueNoneNone");
  EXPECT_EQ(outcome("{{ messages[0] }}", messages), "{'role': 'user', 'content': 'Hi'}");
}

// An empty token is left out of the variables, so a template's "is defined" test can tell that the
// model has none.
TEST(ChatTemplateTest, EmptyTokensStayUndefined) {
  ChatTemplateContext context;
  EXPECT_EQ(outcome("{{ eos_token is defined }}", {}, context), "False");
  context.eos_token = "</s>";
  EXPECT_EQ(outcome("{{ eos_token is string }}", {}, context), "True");
}

// The extras win over the context's own fields: the prompt flag is true there, false among the
// extras, and prints False.
TEST(ChatTemplateTest, ExtraVariablesOverrideStandardOnes) {
  ChatTemplateContext context;
  context.add_generation_prompt = true;
  context.extra_flags["add_generation_prompt"] = false;
  context.extra_flags["enable_thinking"] = true;
  context.extra_strings["date_string"] = "26 Jul 2024";
  EXPECT_EQ(outcome("{{ add_generation_prompt }} {{ enable_thinking }} {{ date_string }}", {}, context),
            "False True 26 Jul 2024");
}

// With an image the content turns from a string into a list of parts, images before the text, one
// entry per image_count.
TEST(ChatTemplateTest, ImageMessagesBecomeTwoParts) {
  EXPECT_EQ(outcome("{{ messages[0].content }}", {{"user", "Read this.", true}}),
            "[{'type': 'image'}, {'type': 'text', 'text': 'Read this.'}]");
  ChatMessage two{"user", "Compare.", true};
  two.image_count = 2;
  EXPECT_EQ(outcome("{{ messages[0].content }}", {two}),
            "[{'type': 'image'}, {'type': 'image'}, {'type': 'text', 'text': 'Compare.'}]");
}

TEST(ChatTemplateTest, ToolsAndToolCallsAsTheTemplateSeesThem) {
  ChatTemplateContext context;
  context.tools_json = R"([{"type": "function", "function": {"name": "f", "n": 2, "x": 2.5, "ok": true, "no": null}}])";
  // Members keep the document's order, as the caller's dictionaries do.
  EXPECT_EQ(outcome("{{ tools }}", {}, context),
            "[{'type': 'function', 'function': {'name': 'f', 'n': 2, 'x': 2.5, 'ok': True, 'no': None}}]");
  EXPECT_EQ(outcome("{{ tools }}"), "None");
  // The second call has neither id nor arguments: its id key is dropped, while its arguments
  // become an empty dictionary.
  ChatMessage call{"assistant", "", false, {{"c1", "f", R"({"a": [1, "b"]})"}, {"", "g", ""}}, ""};
  EXPECT_EQ(outcome("{{ messages[0].tool_calls }}", {call}),
            "[{'id': 'c1', 'type': 'function', 'function': {'name': 'f', 'arguments': {'a': [1, 'b']}}}, "
            "{'type': 'function', 'function': {'name': 'g', 'arguments': {}}}]");
  EXPECT_EQ(outcome("{{ messages[0].tool_call_id }}|{{ messages[1].tool_call_id is defined }}",
                    {{"tool", "4", false, {}, "c1"}, {"user", "x", false}}),
            "c1|False");
  // The template "x" never reads the tools, yet the render fails, so their shape is checked
  // whether they are used or not.
  ChatTemplateContext notList;
  notList.tools_json = R"({"a": 1})";
  EXPECT_EQ(outcome("x", {}, notList), "nerrin: the tools must be a JSON array");
  EXPECT_EQ(outcome("x", {{"assistant", "", false, {{"c", "f", "[1]"}}, ""}}),
            "nerrin: a tool call's arguments must be a JSON object");
}

// Covers the kinds of ill-formed UTF-8: a lone continuation byte, an overlong form, a surrogate,
// and a code point above U+10FFFF. The last two inputs sit in variables the template does not use.
TEST(ChatTemplateTest, InputsMustBeValidUtf8) {
  const char* message = "nerrin: chat template input is not valid UTF-8";
  EXPECT_EQ(outcome("{{ messages }}", {{"user", "a\x80", false}}), message);
  EXPECT_EQ(outcome("{{ messages }}", {{"us\xC0\xAF", "a", false}}), message);
  ChatTemplateContext context;
  context.bos_token = "\xED\xA0\x80";
  EXPECT_EQ(outcome("x", {}, context), message);
  ChatTemplateContext strings;
  strings.extra_strings["s"] = "\xF4\x90\x80\x80";
  EXPECT_EQ(outcome("x", {}, strings), message);
}

// The engine's own errors carry a line number; the text given to raise_exception comes through
// unchanged, with no prefix.
TEST(ChatTemplateTest, RunTimeFailuresReportTheirLine) {
  EXPECT_EQ(outcome("a\nb\n{{ x.y }}"), "nerrin: chat template line 3: 'x' is undefined");
  EXPECT_EQ(outcome("{% for m in messages %}{% endfor %}{{ raise_exception('Only user and assistant roles') }}"),
            "Only user and assistant roles");
}

TEST(ChatTemplateTest, MovedFromTemplateRefusesToRender) {
  ChatTemplate first = ChatTemplate::parse("x");
  ChatTemplate second = std::move(first);
  EXPECT_EQ(second.render({}, {}), "x");
  try {
    (void)first.render({}, {});  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "nerrin: chat template was moved from");
  }
}

TEST(ChatTemplateTest, FailedRenderLeavesTheTemplateUsable) {
  const ChatTemplate t = ChatTemplate::parse("{{ messages[0].content | upper }}");
  // upper refuses the non-ASCII letter in the middle of a render; the same object must then render
  // the next input normally.
  EXPECT_THROW(t.render({{"user", "\xC3\xA9", false}}, {}), Error);
  EXPECT_EQ(t.render({{"user", "ok", false}}, {}), "OK");
}

class LoadChatTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern must be a writable array and is copied to
    // dir_ only after the call.
    char pattern[] = "/tmp/chat-template-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ + "/" + name) << text; }
  // Gives the error's text, or "loaded" if nothing was thrown. Without a context the tokens are
  // not asked for.
  std::string load_error(ChatTemplateContext* context = nullptr) const {
    try {
      load_chat_template(dir_, context);
    } catch (const Error& e) {
      return e.what();
    }
    return "loaded";
  }
  std::string dir_;
};

TEST_F(LoadChatTemplateTest, TemplateFileWinsOverConfiguration) {
  // The template comes from the .jinja file, but the tokens are still read from the configuration.
  write("tokenizer_config.json", R"({"chat_template": "config", "bos_token": {"content": "<s>"}, "eos_token": null})");
  write("chat_template.jinja", "file {{ bos_token }}\n");
  ChatTemplateContext context;
  // A stale value, to show that a null eos_token clears the field instead of leaving it alone.
  context.eos_token = "old";
  const ChatTemplate t = load_chat_template(dir_, &context);
  EXPECT_EQ(context.bos_token, "<s>");
  EXPECT_EQ(context.eos_token, "");
  // The newline at the end of the template file does not reach the output.
  EXPECT_EQ(t.render({}, context), "file <s>");
}

TEST_F(LoadChatTemplateTest, TemplateFromConfiguration) {
  write("tokenizer_config.json",
        R"({"chat_template": [{"name": "tool_use", "template": "tools"}, {"name": "default", "template": "main"}],
            "bos_token": "<b>", "eos_token": {"content": "<e>"}})");
  ChatTemplateContext context;
  // Of several named templates the one called "default" is taken, though it is listed second.
  EXPECT_EQ(load_chat_template(dir_, &context).render({}, context), "main");
  EXPECT_EQ(context.eos_token, "<e>");
  write("tokenizer_config.json", R"({"chat_template": "{{ 1 + 1 }}"})");
  EXPECT_EQ(load_chat_template(dir_, nullptr).render({}, {}), "2");
}

TEST_F(LoadChatTemplateTest, Failures) {
  EXPECT_EQ(load_error(), "nerrin: " + dir_ +
                              " has no chat template (chat_template.jinja or a \"chat_template\" in "
                              "tokenizer_config.json)");
  write("tokenizer_config.json", R"({"chat_template": [{"template": "x"}]})");
  EXPECT_EQ(load_error(), "nerrin: " + dir_ + " has several chat templates and none is named \"default\"");
  // A "default" entry whose template is not a string counts as no default at all.
  write("tokenizer_config.json", R"({"chat_template": [{"name": "default", "template": 3}]})");
  EXPECT_EQ(load_error(), "nerrin: " + dir_ + " has several chat templates and none is named \"default\"");
  write("tokenizer_config.json", R"({"chat_template": "x", "bos_token": 1})");
  ChatTemplateContext context;
  EXPECT_EQ(load_error(&context), "nerrin: tokenizer_config.json: unsupported bos_token");
  // The same file loads once no context is passed, because the bad bos_token is then not looked
  // at.
  EXPECT_EQ(load_error(nullptr), "loaded");
  write("tokenizer_config.json", R"({"chat_template": "x", "eos_token": {"content": 5}})");
  EXPECT_EQ(load_error(&context), "nerrin: tokenizer_config.json: unsupported eos_token");
  // Syntax errors surface while loading, before any render.
  write("tokenizer_config.json", R"({"chat_template": "{{ x"})");
  EXPECT_EQ(load_error(), "nerrin: chat template line 1: unexpected end of template, expected '}}'");
}

}  // namespace
}  // namespace nerrin
