/*
 * Sets up H.264 and HEVC encoding on a VA-API render node. openDevice finds a device, framesFor
 * makes a pool of surfaces on it, and upload copies software frames into surfaces from that pool.
 * Failures come back as an empty name, a null pointer, false or a Device without a context, so
 * callers must check each step.
 */
#include "platform/media/hardware_encoder.h"

#include <algorithm>
#include <system_error>

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace tolvane::media::hardware {

namespace fs = std::filesystem;

std::string encoderName(const std::string& codec) {
  const char* name = codec == "h264" ? "h264_vaapi" : codec == "hevc" ? "hevc_vaapi" : nullptr;
  // This shows only that the library includes the encoder, not that the device can run it.
  if (name == nullptr || avcodec_find_encoder_by_name(name) == nullptr) return {};
  return name;
}

std::vector<fs::path> renderNodes(const fs::path& folder) {
  std::vector<fs::path> nodes;
  std::error_code error;
  // The error_code overloads do not throw, so a folder that is missing or unreadable ends the
  // loop.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->path().filename().string().rfind("renderD", 0) == 0) nodes.push_back(it->path());
  // Directory order is unspecified; sorting tries renderD128 before renderD129 on each run.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

Device openDevice(const fs::path& folder) {
  ffmpeg::quietLog();
  for (const fs::path& node : renderNodes(folder)) {
    AVBufferRef* context = nullptr;
    if (av_hwdevice_ctx_create(&context, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) >= 0 && context != nullptr)
      return {BufferPtr(context), node};
    av_buffer_unref(&context);
  }
  return {};
}

BufferPtr framesFor(const Device& device, int width, int height) {
  // The frames context holds its own reference to the device.
  BufferPtr frames(av_hwframe_ctx_alloc(device.context.get()));
  if (!frames) return nullptr;
  auto* described = reinterpret_cast<AVHWFramesContext*>(frames->data);
  described->format = AV_PIX_FMT_VAAPI;
  described->sw_format = AV_PIX_FMT_NV12;
  described->width = width;
  described->height = height;
  described->initial_pool_size = 20;  // the encoder's reference and lookahead surfaces
  // The fields above must be set before this call, which creates the pool from them.
  if (av_hwframe_ctx_init(frames.get()) < 0) return nullptr;
  return frames;
}

bool openCodec(AVCodecContext& context, const AVCodec& codec) { return avcodec_open2(&context, &codec, nullptr) >= 0; }

ffmpeg::FramePtr upload(AVBufferRef& frames, const AVFrame& software) {
  ffmpeg::FramePtr surface(av_frame_alloc());
  if (!surface || av_hwframe_get_buffer(&frames, surface.get(), 0) < 0 ||
      av_hwframe_transfer_data(surface.get(), &software, 0) < 0)
    return nullptr;
  // The transfer copies the picture but not its timestamp, which the encoder needs.
  surface->pts = software.pts;
  return surface;
}

}  // namespace tolvane::media::hardware
