/*
 * Renders three complete chat templates and compares the prompts they produce, in most cases the
 * whole text, so a change in whitespace handling, filters, loop variables or tojson shows up as a
 * difference. Each test builds messages and a context and passes them with a template to outcome,
 * which yields the rendered text or, for a refused conversation, the message of the failure. Both
 * results are thus checked with the same string comparison. The ChatML and header tests share one
 * tool conversation, which must stay in step with the expected texts.
 */
#include "engine/template/chat_template.h"

#include <gtest/gtest.h>

#include "engine/template/template_test_support.h"

namespace nerrin {
namespace {

using testing::outcome;

// A ChatML template with a system prompt, built-in tools rendered with tojson,
// tool-call and tool-response turns, image parts, a generation prompt and a
// thinking switch.
constexpr const char* kChatMlTemplate = R"TEMPLATE({%- set builtin_tools = [
    {'type': 'function', 'function': {'name': 'get_weather', 'description': 'Current weather in a city',
     'parameters': {'type': 'object', 'properties': {'city': {'type': 'string'}}, 'required': ['city']}}},
    {'type': 'function', 'function': {'name': 'get_time', 'description': 'Local time, e.g. "14:05"',
     'parameters': {'type': 'object', 'properties': {}}}},
] %}
{%- set tools = tools or builtin_tools %}
{%- if messages[0].role == 'system' %}
    {%- set system_message = messages[0].content %}
    {%- set loop_messages = messages[1:] %}
{%- else %}
    {%- set system_message = 'You are a helpful assistant.' %}
    {%- set loop_messages = messages %}
{%- endif %}
{{- '<|im_start|>system\n' + system_message }}
{%- if tools %}
    {{- '\n\n# Tools\n\n<tools>' }}
    {%- for tool in tools %}
        {{- '\n' + tool | tojson }}
    {%- endfor %}
    {{- '\n</tools>' }}
{%- endif %}
{{- '<|im_end|>\n' }}
{%- for message in loop_messages %}
    {%- if message.role == 'tool' %}
        {%- if loop.first or loop.previtem.role != 'tool' %}
            {{- '<|im_start|>user' }}
        {%- endif %}
        {{- '\n<tool_response>\n' + message.content + '\n</tool_response>' }}
        {%- if loop.last or loop.nextitem.role != 'tool' %}
            {{- '<|im_end|>\n' }}
        {%- endif %}
    {%- elif message.role == 'user' or message.role == 'assistant' %}
        {{- '<|im_start|>' + message.role + '\n' }}
        {%- if message.content is string %}
            {{- message.content | trim }}
        {%- else %}
            {%- for part in message.content %}
                {%- if part.type == 'image' %}
                    {{- '<|vision_start|><|image_pad|><|vision_end|>' }}
                {%- else %}
                    {{- part.text }}
                {%- endif %}
            {%- endfor %}
        {%- endif %}
        {{- '<|im_end|>\n' }}
    {%- else %}
        {{- raise_exception('Unexpected role: ' ~ message.role) }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
    {%- if enable_thinking is defined and enable_thinking is false %}
        {{- '<think>\n\n</think>\n\n' }}
    {%- endif %}
{%- endif %}
)TEMPLATE";

// A header-style template: begin token, date from strftime_now or a variable,
// system prompt gathered through a namespace, tool calls cut out of the text.
constexpr const char* kHeaderTemplate = R"TEMPLATE({{- bos_token }}
{%- if not date_string is defined %}
    {%- set date_string = strftime_now('%d %b %Y') %}
{%- endif %}
{%- set ns = namespace(system='') %}
{%- for message in messages if message.role == 'system' %}
    {%- set ns.system = message.content | trim %}
{%- endfor %}
{{- '<|start_header_id|>system<|end_header_id|>\n\n' }}
{{- 'Cutting Knowledge Date: December 2023\nToday Date: ' + date_string + '\n\n' }}
{{- ns.system + '<|eot_id|>' }}
{%- for message in messages | rejectattr('role', 'equalto', 'system') %}
    {%- if message.role == 'assistant' and message.content.startswith('<tool_call>') %}
        {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' + message.content[11:-12] | trim + '<|eom_id|>' }}
    {%- elif message.role == 'tool' %}
        {{- '<|start_header_id|>ipython<|end_header_id|>\n\n' + message.content + '<|eot_id|>' }}
    {%- else %}
        {{- '<|start_header_id|>' + message.role + '<|end_header_id|>\n\n' + message.content | trim + '<|eot_id|>' }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' }}
{%- endif %}
)TEMPLATE";

// A turn-style template written without whitespace markers, with a macro and
// the role-alternation check.
constexpr const char* kTurnTemplate = R"TEMPLATE({{ bos_token }}{% if messages[0]['role'] == 'system' %}{% set first_user_prefix = messages[0]['content'] + '\n\n' %}{% set loop_messages = messages[1:] %}{% else %}{% set first_user_prefix = '' %}{% set loop_messages = messages %}{% endif %}
{% macro turn(role, text) %}<start_of_turn>{{ role }}
{{ text }}<end_of_turn>
{% endmacro %}
{% for message in loop_messages %}
{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{% endif %}
{% set role = 'model' if message['role'] == 'assistant' else message['role'] %}
{{ turn(role, (first_user_prefix if loop.first else '') + message['content'] | trim) }}
{%- endfor %}
{% if add_generation_prompt %}<start_of_turn>model
{% endif %}
)TEMPLATE";

// Each turn is there for a branch of the templates: a leading system message, a call written as
// text between tool_call tags, two tool results in a row to test grouping, and an answer with
// outer spaces to test trim. It is const and shared, so a test that needs more turns copies it.
const std::vector<ChatMessage> kToolConversation = {
    {"system", "Be brief.", false},
    {"user", "Weather in Oslo?", false},
    {"assistant", "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call>", false},
    {"tool", "{\"temp\": 3}", false},
    {"tool", "{\"wind\": 5}", false},
    {"assistant", "  3 degrees.  ", false},
};

// No tools are passed in, so the template falls back to its built-in list, and tojson must keep
// the keys in the order written there. The quotes around 14:05 stay escaped as JSON requires,
// hence the triple backslashes here. The two tool results share one user block: the first opens it
// because the turn before is not a tool's, the second closes it because the turn after is not.
constexpr const char* kChatMlHistory =
    "<|im_start|>system\nBe brief.\n\n# Tools\n\n<tools>\n"
    "{\"type\": \"function\", \"function\": {\"name\": \"get_weather\", \"description\": \"Current weather in a "
    "city\", \"parameters\": {\"type\": \"object\", \"properties\": {\"city\": {\"type\": \"string\"}}, "
    "\"required\": [\"city\"]}}}\n"
    "{\"type\": \"function\", \"function\": {\"name\": \"get_time\", \"description\": \"Local time, e.g. "
    "\\\"14:05\\\"\", \"parameters\": {\"type\": \"object\", \"properties\": {}}}}\n"
    "</tools><|im_end|>\n"
    "<|im_start|>user\nWeather in Oslo?<|im_end|>\n"
    "<|im_start|>assistant\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}\n"
    "</tool_call><|im_end|>\n"
    "<|im_start|>user\n<tool_response>\n{\"temp\": 3}\n</tool_response>\n<tool_response>\n{\"wind\": 5}\n"
    "</tool_response><|im_end|>\n"
    "<|im_start|>assistant\n3 degrees.<|im_end|>\n";

TEST(ChatTemplateCorpusTest, ChatMlWithToolsImagesAndThinkingSwitch) {
  std::vector<ChatMessage> messages = kToolConversation;
  // The true flag turns the content into a list of one image part and one text part, so the
  // template leaves its "is string" branch and loops over the parts.
  messages.push_back({"user", "What is this?", true});
  const std::string history = std::string(kChatMlHistory) +
                              "<|im_start|>user\n<|vision_start|><|image_pad|><|vision_end|>What is this?<|im_end|>\n";
  ChatTemplateContext context;
  context.add_generation_prompt = true;
  // The four renders differ only in what follows the history. Here enable_thinking is not defined
  // at all, and the template must test that before it compares the value with false.
  EXPECT_EQ(outcome(kChatMlTemplate, messages, context), history + "<|im_start|>assistant\n");
  // Only a defined false adds the empty think block.
  context.extra_flags["enable_thinking"] = false;
  EXPECT_EQ(outcome(kChatMlTemplate, messages, context),
            history + "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  // A defined true gives the same prompt as no flag.
  context.extra_flags["enable_thinking"] = true;
  EXPECT_EQ(outcome(kChatMlTemplate, messages, context), history + "<|im_start|>assistant\n");
  // The thinking switch sits inside the generation prompt's branch, so with the prompt off nothing
  // is added even though the flag is still set.
  context.add_generation_prompt = false;
  EXPECT_EQ(outcome(kChatMlTemplate, messages, context), history);
}

TEST(ChatTemplateCorpusTest, ChatMlDefaultSystemPromptAndRoleCheck) {
  // The first message is not a system one, so the template uses its default system text and loops
  // over the full list instead of skipping an entry. The context is left at its defaults, hence no
  // assistant header at the end.
  const std::string prompt = outcome(kChatMlTemplate, {{"user", "Hi", false}});
  EXPECT_TRUE(prompt.starts_with("<|im_start|>system\nYou are a helpful assistant.\n\n# Tools")) << prompt;
  EXPECT_TRUE(prompt.ends_with("</tools><|im_end|>\n<|im_start|>user\nHi<|im_end|>\n")) << prompt;
  // The system block is already written when the role check fails, yet the result is the
  // exception's message alone, without the partial prompt.
  EXPECT_EQ(outcome(kChatMlTemplate, {{"narrator", "x", false}}), "Unexpected role: narrator");
}

TEST(ChatTemplateCorpusTest, HeaderTemplateWithInjectedClock) {
  // The injected time is exactly midnight UTC at the start of 26 July 2024, so in a zone west of
  // UTC a local date would read 25 Jul. tzset makes the C library take up the changed variable.
  // The setting stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  RenderOptions options;
  // A fixed clock makes strftime_now give the same date on every run.
  options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1721952000)); };
  ChatTemplateContext context;
  context.add_generation_prompt = true;
  context.bos_token = "<|begin_of_text|>";
  // The system text appears once, in the header: the namespace carries it out of the first loop,
  // and rejectattr keeps it out of the second. The slice [11:-12] cuts the 11 characters of the
  // opening tool_call tag and the 12 of the closing one, and trim removes the newlines left
  // inside. A tool call ends with eom_id where the other turns end with eot_id, and each tool
  // result has a block of its own.
  const std::string expected =
      "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n"
      "Cutting Knowledge Date: December 2023\nToday Date: 26 Jul 2024\n\n"
      "Be brief.<|eot_id|>"
      "<|start_header_id|>user<|end_header_id|>\n\nWeather in Oslo?<|eot_id|>"
      "<|start_header_id|>assistant<|end_header_id|>\n\n"
      "{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}<|eom_id|>"
      "<|start_header_id|>ipython<|end_header_id|>\n\n{\"temp\": 3}<|eot_id|>"
      "<|start_header_id|>ipython<|end_header_id|>\n\n{\"wind\": 5}<|eot_id|>"
      "<|start_header_id|>assistant<|end_header_id|>\n\n3 degrees.<|eot_id|>"
      "<|start_header_id|>assistant<|end_header_id|>\n\n";
  EXPECT_EQ(outcome(kHeaderTemplate, kToolConversation, context, options), expected);
  // With date_string defined the template skips strftime_now, so this date must win although the
  // clock is still injected.
  context.extra_strings["date_string"] = "01 Jan 2025";
  const std::string dated = outcome(kHeaderTemplate, kToolConversation, context, options);
  // Only the date line is searched for, as the comparison above already covers the rest of the
  // prompt.
  EXPECT_NE(dated.find("Today Date: 01 Jan 2025\n"), std::string::npos);
}

TEST(ChatTemplateCorpusTest, TurnTemplateWithoutWhitespaceMarkers) {
  ChatTemplateContext context;
  context.add_generation_prompt = true;
  context.bos_token = "<bos>";
  // The system text is folded into the first user turn and its message is skipped, so the user
  // turn has index 0 and the alternation check holds. The stray spaces in two of the turns are
  // there for trim to remove.
  const std::vector<ChatMessage> messages = {
      {"system", "Be brief.", false}, {"user", "Hi there ", false}, {"assistant", " Hello!", false}, {"user", "Bye", false}};
  // The template has a line break after nearly every block tag, and none of them may reach the
  // output, or blank lines would stand between the turns. The newline that ends each turn comes
  // from the macro's body. The assistant role is written as "model".
  EXPECT_EQ(outcome(kTurnTemplate, messages, context),
            "<bos><start_of_turn>user\nBe brief.\n\nHi there<end_of_turn>\n"
            "<start_of_turn>model\nHello!<end_of_turn>\n"
            "<start_of_turn>user\nBye<end_of_turn>\n"
            "<start_of_turn>model\n");
  // At index 0 the check compares "is a user turn", false, with "index is even", true. They
  // differ, so the template raises its exception.
  EXPECT_EQ(outcome(kTurnTemplate, {{"assistant", "x", false}}, context),
            "Conversation roles must alternate user/assistant/user/assistant/...");
}

}  // namespace
}  // namespace nerrin
