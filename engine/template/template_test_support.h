#pragma once

// Test helpers: render a template source and report its output or its error.

#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "engine/template/chat_template.h"

// The prefix of every error raised on the first line of a template.
#define E1 "nerrin: chat template line 1: "

namespace nerrin::testing {

inline std::string outcome(std::string_view source, const std::vector<ChatMessage>& messages = {},
                           const ChatTemplateContext& context = {}, const RenderOptions& options = {}) {
  try {
    return ChatTemplate::parse(source).render(messages, context, options);
  } catch (const Error& e) {
    return e.what();
  }
}

struct OutcomeCase {
  const char* source;
  const char* expected;
};

// Each row's template is wrapped as "{{ <source> }}".
inline void expect_expressions(const std::vector<OutcomeCase>& cases) {
  for (const OutcomeCase& c : cases) {
    EXPECT_EQ(outcome(std::string("{{ ") + c.source + " }}"), c.expected) << c.source;
  }
}

inline void expect_templates(const std::vector<OutcomeCase>& cases) {
  for (const OutcomeCase& c : cases) EXPECT_EQ(outcome(c.source), c.expected) << c.source;
}

}  // namespace nerrin::testing
