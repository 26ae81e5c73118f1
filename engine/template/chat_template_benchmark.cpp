// Render time of a 20-message conversation, reported beside the time the
// machine needs to copy the same number of bytes (measured in the same run),
// and the time the budget takes to refuse each of its cases.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/template/chat_template.h"

namespace nerrin {
namespace {

// The raw string keeps each \n as two characters, for the template's own string literals to
// interpret. The filter binds tighter than +, so trim applies to the message content alone and not
// to the markers around it.
constexpr const char* kTemplate = R"TEMPLATE(
{%- if messages[0].role == 'system' %}
    {%- set system_message = messages[0].content %}
    {%- set loop_messages = messages[1:] %}
{%- else %}
    {%- set system_message = 'You are a helpful assistant.' %}
    {%- set loop_messages = messages %}
{%- endif %}
{{- bos_token + '<|im_start|>system\n' + system_message + '<|im_end|>\n' }}
{%- for message in loop_messages %}
    {%- if message.role == 'tool' %}
        {{- '<|im_start|>user\n<tool_response>\n' + message.content + '\n</tool_response><|im_end|>\n' }}
    {%- elif message.role in ['user', 'assistant'] %}
        {{- '<|im_start|>' + message.role + '\n' + message.content | trim + '<|im_end|>\n' }}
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

// One system message and 19 numbered turns make the 20 messages. Each turn carries the same
// paragraph of 8 sentences of 64 bytes, 512 bytes in all, so the prompt size is the same in every
// run.
std::vector<ChatMessage> conversation() {
  std::vector<ChatMessage> messages;
  messages.push_back({"system", "You answer questions about the weather and nothing else.", false});
  std::string paragraph;
  for (int i = 0; i < 8; ++i) paragraph += "The forecast says light rain in the morning and sun after noon. ";
  for (int i = 1; i < 20; ++i) {
    // The tool test comes first because its indexes are odd too and would otherwise become user
    // turns. Turns 1 to 5 are user, assistant, tool, assistant, user.
    const char* role = i % 4 == 3 ? "tool" : i % 2 == 1 ? "user" : "assistant";
    messages.push_back({role, "Turn " + std::to_string(i) + ": " + paragraph, false});
  }
  return messages;
}

// Parsing happens before the timed loop, so only rendering is measured. The first render supplies
// the prompt whose size sets the length of the copy.
void BM_ChatTemplateRenderTwentyMessages(benchmark::State& state) {
  const ChatTemplate chat = ChatTemplate::parse(kTemplate);
  const std::vector<ChatMessage> messages = conversation();
  ChatTemplateContext context;
  context.add_generation_prompt = true;
  context.bos_token = "<s>";
  context.extra_flags["enable_thinking"] = false;
  const std::string prompt = chat.render(messages, context);

  // The machine's limit for this much text: copying the prompt's bytes.
  std::string copy(prompt.size(), '\0');
  // One copy is too short to time well by itself, so many are timed together and the total is
  // divided by this count.
  constexpr int kCopies = 20000;
  const auto copy_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCopies; ++i) {
    std::memcpy(copy.data(), prompt.data(), prompt.size());
    // Nothing reads the copied bytes, so without these two calls the compiler could drop the
    // memcpy and the baseline would be meaningless.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  const double copy_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - copy_start).count() / kCopies;

  // Timed here as well as by the library, because the ratio below needs the render time as a
  // number in this function.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string out = chat.render(messages, context);
    benchmark::DoNotOptimize(out.data());
  }
  const double render_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
  state.counters["prompt_bytes"] = static_cast<double>(prompt.size());
  state.counters["render_us"] = render_ns / 1000.0;
  // How many plain copies one render costs: 50000 ns against 500 ns would give 100.
  state.counters["render_over_memcpy"] = render_ns / copy_ns;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(prompt.size()));
}
BENCHMARK(BM_ChatTemplateRenderTwentyMessages);

// Each pass also destroys the parsed template, so the time covers freeing it as well as building
// it.
void BM_ChatTemplateParse(benchmark::State& state) {
  for (auto _ : state) {
    ChatTemplate chat = ChatTemplate::parse(kTemplate);
    benchmark::DoNotOptimize(&chat);
  }
}
BENCHMARK(BM_ChatTemplateParse);

// Each template of the budget_cases folder from its parse to the budget's
// refusal; peak_mb is the process's peak resident size after it (the cases
// run in name order, so a peak belongs to the first case that reached it).
void BM_BudgetCaseRefused(benchmark::State& state, const std::string& source) {
  ChatTemplateContext context;
  context.add_generation_prompt = true;
  const std::vector<ChatMessage> messages{{"user", "Hello.", false}};
  bool refused = true;
  for (auto _ : state) {
    try {
      ChatTemplate::parse(source).render(messages, context);
      // Reached only when render returns, so a single pass that renders marks the whole case as
      // failed.
      refused = false;
    } catch (const Error&) {
    }
  }
  if (!refused) state.SkipWithError("rendered: the budget did not refuse it");
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, so 307200 is shown as 300. It is a high-water mark and does not
  // fall between cases.
  state.counters["peak_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs during static initialization, so the cases are registered before main looks for benchmarks
// to run. The bool exists only to give the lambda something to initialize.
const bool kBudgetCasesRegistered = [] {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(TEMPLATE_BUDGET_CASES_DIR)) files.push_back(entry.path());
  // Directory iteration has no guaranteed order, and the peaks can be read only if the cases run
  // in a known one.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The file name is part of the benchmark's name, so a filter can select a single case.
    benchmark::RegisterBenchmark(("BM_BudgetCaseRefused/" + file.filename().string()).c_str(), BM_BudgetCaseRefused,
                                 std::move(source))
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace nerrin

BENCHMARK_MAIN();
