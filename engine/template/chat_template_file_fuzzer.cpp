// Fuzzes a snapshot's chat-template files as the engine loads them: the
// input's first byte says which of tokenizer_config.json and
// chat_template.jinja exist, the rest is their text (split at the first NUL
// when both do). Any pair either loads and renders within the render budget
// or fails with the engine's error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "engine/template/chat_template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::vector<nerrin::ChatMessage> messages{
      {"system", "You are terse.", false},
      {"user", "Hi <s>", true},
      {"assistant", "Hello.", false},
  };
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string> config;
  std::optional<std::string> source;
  switch (data[0] % 3) {
    case 0: config = std::string(rest); break;
    case 1: source = std::string(rest); break;
    default: {
      const std::size_t split = rest.find('\0');
      config = std::string(rest.substr(0, split));
      source = split == std::string_view::npos ? std::string() : std::string(rest.substr(split + 1));
    }
  }
  nerrin::RenderOptions options;
  options.budget.max_steps = 1'000'000;
  try {
    nerrin::ChatTemplateContext context;
    context.add_generation_prompt = (data[0] & 0x80) != 0;
    const nerrin::ChatTemplate loaded = nerrin::load_chat_template(config, source, "snapshot", &context);
    loaded.render(messages, context, options);
  } catch (const nerrin::Error&) {
  }
  return 0;
}
