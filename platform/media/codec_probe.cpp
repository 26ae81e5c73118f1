/*
 * Decides which codecs are usable by really opening each one on a throwaway context. For each
 * encoder name the VA-API device is tried first, and the software encoder only when that fails.
 * Decoders are opened without any device. A codec that does not open is left out of the result and
 * raises no error here.
 */
#include "platform/media/codec_probe.h"

#include "platform/media/ffmpeg_support.h"
#include "platform/media/hardware_encoder.h"
#include "platform/media/media_assembly.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace tolvane::media {
namespace {

// An encoder opened on a small frame, as the transcode would open it.
bool encoderOpens(const std::string& codecName) {
  const std::string name = videoEncoderName(codecName);
  const AVCodec* codec = name.empty() ? nullptr : avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr) return false;
  ffmpeg::CodecPtr context(avcodec_alloc_context3(codec));
  if (!context) return false;
  context->width = 64;
  context->height = 64;
  // Takes the first pixel format the encoder lists, which it is sure to accept; without a list,
  // YUV420P is the fallback.
  context->pix_fmt = codec->pix_fmts != nullptr ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 30};
  context->framerate = AVRational{30, 1};
  AVDictionary* settings = nullptr;
  // libx265 prints messages of its own that do not pass through FFmpeg's log, so quietLog does not
  // silence them.
  if (name == "libx265") av_dict_set(&settings, "x265-params", "log-level=none", 0);
  const bool opened = avcodec_open2(context.get(), codec, &settings) >= 0;
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
  // not the open worked.
  av_dict_free(&settings);
  return opened;
}

bool hardwareEncoderOpens(const std::string& codecName, const hardware::Device& device) {
  const auto configure = [](AVCodecContext& context) {
    context.time_base = AVRational{1, 30};
    context.framerate = AVRational{30, 1};
  };
  return hardware::openEncoder(codecName, device, 256, 256, configure).context != nullptr;
}

bool decoderOpens(AVCodecID id) {
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return false;
  ffmpeg::CodecPtr context(avcodec_alloc_context3(codec));
  return context && avcodec_open2(context.get(), codec, nullptr) >= 0;
}

}  // namespace

CodecSupport probeVideoCodecs(const std::filesystem::path& deviceFolder) {
  // Needed here too, since openDevice is skipped when the folder is empty.
  ffmpeg::quietLog();
  CodecSupport support;
  const hardware::Device device = deviceFolder.empty() ? hardware::Device{} : hardware::openDevice(deviceFolder);
  for (const char* name : {"h264", "hevc", "prores"}) {
    const bool hardware = device.context && hardwareEncoderOpens(name, device);
    if (hardware) support.hardwareEncoders.emplace_back(name);
    // An h264 encoder that opens in hardware goes into both lists, and its software encoder is not
    // tried.
    if (hardware || encoderOpens(name)) support.encoders.emplace_back(name);
  }
  // A node may open and still offer no usable encoder; the device path then stays empty.
  if (!support.hardwareEncoders.empty()) support.hardwareDevice = device.node;
  const std::pair<const char*, AVCodecID> decoders[] = {{"h264", AV_CODEC_ID_H264},
                                                        {"hevc", AV_CODEC_ID_HEVC},
                                                        {"prores", AV_CODEC_ID_PRORES},
                                                        {"vp9", AV_CODEC_ID_VP9},
                                                        {"av1", AV_CODEC_ID_AV1}};
  for (const auto& [name, id] : decoders)
    if (decoderOpens(id)) support.decoders.emplace_back(name);
  return support;
}

}  // namespace tolvane::media
