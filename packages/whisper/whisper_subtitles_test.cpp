/*
 * Checks the timestamps at their rounding and range limits, then the exact text of both formats,
 * blank lines included.
 */
#include "packages/whisper/whisper_subtitles.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvane::whisper {
namespace {

TEST(WhisperSubtitlesTest, TimestampsAndTheTwoFormats) {
  struct Case {
    double seconds;
    bool webVTT;
    const char* text;
  };
  // 3723.4567 s is 1 h, 2 min and 3.4567 s, rounded up to 457 ms. 0.0005 s is half a millisecond
  // and rounds up, 0.0004 s rounds down. 360000 s is 100 hours and needs a third digit; NaN prints
  // as zero.
  const Case cases[] = {
      {3723.4567, false, "01:02:03,457"},    {3723.4567, true, "01:02:03.457"}, {-5.0, false, "00:00:00,000"},
      {0.0005, false, "00:00:00,001"},       {0.0004, true, "00:00:00.000"},    {360'000.0, false, "100:00:00,000"},
      {std::nan(""), false, "00:00:00,000"},
  };
  for (const Case& c : cases) EXPECT_EQ(subtitleTimestamp(c.seconds, c.webVTT), c.text) << c.seconds;

  const std::vector<SubtitleCue> cues = {{0.0, 2.5, "First line."}, {2.5, 4.0, "Second line."}};
  EXPECT_EQ(formatSubtitles(cues, "srt"),
            "1\n00:00:00,000 --> 00:00:02,500\nFirst line.\n\n2\n00:00:02,500 --> 00:00:04,000\nSecond line.\n\n");
  EXPECT_EQ(formatSubtitles(cues, "vtt"),
            "WEBVTT\n\n00:00:00.000 --> 00:00:02.500\nFirst line.\n\n00:00:02.500 --> 00:00:04.000\nSecond line.\n\n");
  // An end before the start prints the start twice.
  EXPECT_EQ(formatSubtitles({{5.0, 3.0, "x"}}, "srt"), "1\n00:00:05,000 --> 00:00:05,000\nx\n\n");
}

}  // namespace
}  // namespace tolvane::whisper
