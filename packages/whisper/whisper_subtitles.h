// Subtitle text of timed cues: SubRip ("srt", numbered, "," before the
// milliseconds) or WebVTT ("vtt", a "WEBVTT" header, "." before them). The
// compute service's subtitle worker and the app's in-process subtitle runner
// write the same text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::whisper {

struct SubtitleCue {
  double start = 0;
  double end = 0;
  std::string text;
};

// "HH:MM:SS,mmm" (SubRip) or "HH:MM:SS.mmm" (WebVTT): negative seconds are 0,
// milliseconds rounded half away from zero, hours above 99 take more digits.
std::string subtitleTimestamp(double seconds, bool webVTT);

// WebVTT for "vtt", SubRip otherwise. A cue ending before its start ends at
// its start; its text is written unchanged.
std::string formatSubtitles(const std::vector<SubtitleCue>& cues, std::string_view format);

}  // namespace tolvane::whisper
