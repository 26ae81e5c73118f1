// Hardware video encoding through VA-API, where FFmpeg finds a render node
// that opens (/dev/dri/renderD*) and its *_vaapi encoder opens on it with a
// frames context of our own. Everything else encodes in software: the choice
// is made each time an encoder is opened, never at build time. Included only
// by .cpp units of this folder: it brings FFmpeg's headers.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/ffmpeg_support.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace tolvane::media::hardware {

struct BufferCloser {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using BufferPtr = std::unique_ptr<AVBufferRef, BufferCloser>;

// Where render nodes are looked for unless a caller names another folder.
inline const std::filesystem::path kDefaultDeviceFolder = "/dev/dri";

// "h264_vaapi", "hevc_vaapi" for those codecs when this FFmpeg has them;
// empty otherwise (ProRes has no VA-API encoder).
std::string encoderName(const std::string& codec);

// The "renderD*" entries of `folder`, in name order; none when it is missing.
std::vector<std::filesystem::path> renderNodes(const std::filesystem::path& folder);

// A VA-API device on the first render node of `folder` that opens, with
// its path; null when none does.
struct Device {
  BufferPtr context;
  std::filesystem::path node;
};
Device openDevice(const std::filesystem::path& folder);

// An encoder of `codec` on `device` for frames of `width` x `height`: its
// context (pix_fmt VA-API surfaces, the caller's settings applied through
// `configure` before it opens) and the frames context its surfaces come
// from (NV12 in system memory). Null context when it does not open.
struct Encoder {
  ffmpeg::CodecPtr context;
  BufferPtr frames;
};
template <class Configure>
Encoder openEncoder(const std::string& codec, const Device& device, int width, int height, Configure&& configure);

// A software frame (NV12, the size of `frames`) moved onto a surface of `frames`.
// Null when the upload fails.
ffmpeg::FramePtr upload(AVBufferRef& frames, const AVFrame& software);

// ---- template body ------------------------------------------------------------

BufferPtr framesFor(const Device& device, int width, int height);
bool openCodec(AVCodecContext& context, const AVCodec& codec);

template <class Configure>
Encoder openEncoder(const std::string& codec, const Device& device, int width, int height, Configure&& configure) {
  Encoder encoder;
  const std::string name = encoderName(codec);
  const AVCodec* found = name.empty() || !device.context ? nullptr : avcodec_find_encoder_by_name(name.c_str());
  if (found == nullptr) return encoder;
  BufferPtr frames = framesFor(device, width, height);
  ffmpeg::CodecPtr context(frames ? avcodec_alloc_context3(found) : nullptr);
  if (!context) return encoder;
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_VAAPI;
  context->hw_frames_ctx = av_buffer_ref(frames.get());
  configure(*context);
  if (context->hw_frames_ctx == nullptr || !openCodec(*context, *found)) return encoder;
  encoder.context = std::move(context);
  encoder.frames = std::move(frames);
  return encoder;
}

}  // namespace tolvane::media::hardware
