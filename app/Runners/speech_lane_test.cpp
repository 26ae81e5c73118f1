/*
 * Runs the classifier over a table of errors, one row per domain, code, description and expected
 * verdict.
 */
#include "app/Runners/speech_lane.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace speech_lane_test {

TEST(SpeechLaneTest, LaneFatalOnlyForDictationOff) {
  // The French row is fatal through its code alone, since its text lacks "dictation"; the
  // OtherDomain row through its text alone. The French literal is split because a hex escape would
  // otherwise absorb the next "e".
  struct Row {
    const char* domain;
    int code;
    const char* description;
    bool fatal;
  } rows[] = {
      {"kAFAssistantErrorDomain", 1700, "Siri and Dictation are disabled", true},
      {"kAFAssistantErrorDomain", 1700, "Siri et la dict\xc3\xa9" "e sont d\xc3\xa9sactiv\xc3\xa9" "es", true},
      {"kAFAssistantErrorDomain", 203, "Retry", false},
      {"NSURLErrorDomain", -1001, "The request timed out.", false},
      {"OtherDomain", 7, "DICTATION unavailable", true},
      {"kAFAssistantErrorDomain", 1701, "Recognition failed", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SpeechLane::isLaneFatal(DomainError(row.domain, row.code, row.description)), row.fatal) << row.description;
  }
}

}  // namespace speech_lane_test
}  // namespace tolvane
