// The video codecs this machine can encode and decode through FFmpeg, by the
// names the capability profile uses. A codec counts only when its encoder or
// decoder actually opens here, not merely when the library names it: in
// software, or in hardware on a VA-API render node.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::media {

struct CodecSupport {
  std::vector<std::string> encoders;  // of "h264", "hevc", "prores", in that order
  std::vector<std::string> decoders;  // of "h264", "hevc", "prores", "vp9", "av1", in that order
  // Of "h264", "hevc": those whose VA-API encoder opens on `hardwareDevice`
  // (also listed in `encoders`); empty, with no device, where none opens.
  std::vector<std::string> hardwareEncoders;
  std::filesystem::path hardwareDevice;
};

// Render nodes are looked for in `deviceFolder` (none: software only).
CodecSupport probeVideoCodecs(const std::filesystem::path& deviceFolder = "/dev/dri");

}  // namespace tolvane::media
