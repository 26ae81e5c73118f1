// The video codecs this machine can encode and decode through FFmpeg, by the
// names the capability profile uses. A codec counts only when its encoder or
// decoder actually opens here, not merely when the library names it.
#pragma once

#include <string>
#include <vector>

namespace tolvane::media {

struct CodecSupport {
  std::vector<std::string> encoders;  // of "h264", "hevc", "prores", in that order
  std::vector<std::string> decoders;  // of "h264", "hevc", "prores", "vp9", "av1", in that order
};

CodecSupport probeVideoCodecs();

}  // namespace tolvane::media
