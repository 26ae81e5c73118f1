/*
 * Checks the order in which a variant is chosen, and the error for a name that has none, with one
 * table of requests run through resolve(). A row with a variant expects that result; a row without
 * one expects the exception and its text.
 */
#include "app/Runners/whisper_variant.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace whisper_variant_test {

TEST(WhisperVariantTest, RequestedIdThenHintThenDefault) {
  struct Case {
    std::optional<std::string> requested, hint;
    std::string variant;  // empty: unknown
    std::string unknown;
  };
  // "tiny" is refused because only the full catalogue id is listed for that size, while "large-v3"
  // has an alias.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "openai_whisper-base", ""},
      {"   ", "", "openai_whisper-base", ""},
      {"WHISPER-TINY", std::nullopt, "openai_whisper-tiny", ""},
      {std::nullopt, "  Turbo \n", "openai_whisper-large-v3_turbo", ""},
      {"", "large-v3", "openai_whisper-large-v3", ""},
      {"whisper-large-v3", "turbo", "openai_whisper-large-v3", ""},
      {"tiny", std::nullopt, "", "tiny"},
      {"whisper-large-v3-turbo", std::nullopt, "", "whisper-large-v3-turbo"},
      // The hint is not consulted once a requested id is given.
      {" Other ", "base", "", "Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested.value_or("<none>") + " / " + c.hint.value_or("<none>"));
    if (!c.variant.empty()) {
      EXPECT_EQ(WhisperVariant::resolve(c.requested, c.hint), c.variant);
      continue;
    }
    try {
      WhisperVariant::resolve(c.requested, c.hint);
      ADD_FAILURE() << "resolved";
    } catch (const WhisperVariant::UnknownModel& e) {
      // The key comes back trimmed but with its capitals, as in "Other".
      EXPECT_EQ(e.requested(), c.unknown);
      // The ids appear alphabetically, as the map sorts them, not in the order the table is
      // written.
      EXPECT_EQ(std::string(e.what()), "Unknown Whisper model '" + c.unknown +
                                           "' \u2014 available: whisper-base, whisper-large-v3, whisper-small, "
                                           "whisper-tiny");
    }
  }
}

}  // namespace whisper_variant_test
}  // namespace tolvane
