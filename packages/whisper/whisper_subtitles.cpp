/*
 * Formats timed cues as one SubRip or WebVTT string: formatSubtitles walks the cues in order and
 * has subtitleTimestamp print both ends of each, with one flag choosing header, numbering and
 * separator.
 */
#include "packages/whisper/whisper_subtitles.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tolvane::whisper {

std::string subtitleTimestamp(double seconds, bool webVTT) {
  // Held to a billion hours so the count fits its integer.
  const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 3.6e12) : 0.0;
  // Rounding the whole time before splitting it lets the carry reach every field: 59.9996 s
  // becomes 60000 ms and prints 00:01:00,000, not a 60 in the seconds.
  const auto ms = static_cast<std::int64_t>(std::round(bounded * 1000.0));
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(ms / 3'600'000),
                static_cast<long long>(ms % 3'600'000 / 60'000), static_cast<long long>(ms % 60'000 / 1000),
                webVTT ? '.' : ',', static_cast<long long>(ms % 1000));
  return text;
}

std::string formatSubtitles(const std::vector<SubtitleCue>& cues, std::string_view format) {
  const bool webVTT = format == "vtt";
  std::string text = webVTT ? "WEBVTT\n\n" : "";
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const SubtitleCue& cue = cues[i];
    if (!webVTT) text += std::to_string(i + 1) + "\n";
    text +=
        subtitleTimestamp(cue.start, webVTT) + " --> " + subtitleTimestamp(std::max(cue.start, cue.end), webVTT) + "\n";
    text += cue.text + "\n\n";
  }
  return text;
}

}  // namespace tolvane::whisper
