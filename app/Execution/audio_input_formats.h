// Audio formats the speech kinds accept, by lower-case file extension.
#pragma once

#include <string_view>

namespace tolvane {

inline constexpr std::string_view kSupportedAudioExtensions[] = {"aac", "aiff", "caf", "flac",
                                                                 "m4a", "mp3",  "mp4", "wav"};
// The byte cap of the strict decoders of the audio kinds: 2 MiB and 8 KiB.
inline constexpr std::size_t kAudioRequestMaxBytes = 2'105'344;
inline constexpr std::size_t kAudioResultMaxBytes = 4'194'304;

// The lower-case form of `extension` is a supported audio extension.
bool isSupportedAudioExtension(std::string_view extension);

}  // namespace tolvane
