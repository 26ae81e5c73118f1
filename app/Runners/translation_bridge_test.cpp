/*
 * Checks two separate behaviours: a bridge with no host fails its translate call, and a completion
 * shared by two copies of a pending request runs its continuation once, whichever copy resumes it
 * first.
 */
#include "app/Runners/translation_bridge.h"

#include <gtest/gtest.h>

#include "app/Runners/runner_error.h"
#include "platform/exec/run_until_complete.h"

namespace tolvane {
namespace translation_bridge_test {

TEST(TranslationBridgeTest, WithoutAHostItFailsAndACompletionResumesOnce) {
  asio::io_context io;
  TranslationBridge bridge(io.get_executor());
  EXPECT_THROW(exec::runUntilComplete(io, bridge.translate("hello", std::nullopt, "es")), RunnerError);

  int resumed = 0;
  std::string text;
  auto completion =
      std::make_shared<TranslationCompletion>([&](std::optional<TranslationResult> result, std::exception_ptr) {
        ++resumed;
        if (result) text = result->translatedText;
      });
  const TranslationHostState::Pending pending{Uuid::random(), "hello", std::nullopt, "es", completion};
  const TranslationHostState::Pending copy = pending;  // copies share the completion
  copy.completion->resume(TranslationResult{"hola", "en"}, nullptr);
  // The first resume already swapped the continuation out for null, so this late error reaches
  // nobody: resumed stays 1 and text stays hola.
  pending.completion->resume(std::nullopt, std::make_exception_ptr(std::runtime_error("late")));
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(text, "hola");
}

}  // namespace translation_bridge_test
}  // namespace tolvane
