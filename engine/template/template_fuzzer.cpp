// Fuzzes the chat-template parser and renderer: any source either parses and
// renders within the render budget or fails with the engine's error. Nothing
// else may be thrown, and the budget must keep the process's memory bounded
// (the fuzzer runs with an RSS limit).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "engine/template/chat_template.h"

namespace {

const std::vector<nerrin::ChatMessage>& conversation() {
  static const std::vector<nerrin::ChatMessage> messages{
      {"system", "You are terse.", false},
      {"user", "Read this.", true},
      {"assistant", "<think>\nplan\n</think>\n\nDone: caf\xC3\xA9.", false},
      {"tool", "{\"ok\": true}", false},
  };
  return messages;
}

nerrin::ChatTemplateContext context() {
  nerrin::ChatTemplateContext c;
  c.add_generation_prompt = true;
  c.bos_token = "<s>";
  c.eos_token = "</s>";
  c.extra_flags["enable_thinking"] = false;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const nerrin::ChatTemplateContext ctx = context();
  // The default memory budget is what keeps memory bounded; fewer steps only
  // keep each input quick under the sanitizers.
  nerrin::RenderOptions options;
  options.budget.max_steps = 1'000'000;
  try {
    const nerrin::ChatTemplate parsed =
        nerrin::ChatTemplate::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    parsed.render(conversation(), ctx, options);
  } catch (const nerrin::Error&) {
  }
  return 0;
}
