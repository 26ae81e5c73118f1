// Frames on FFmpeg: seek to the key frame before the window, decode forward to
// the first frame inside it, scale with libswscale, rotate upright; JPEG
// through FFmpeg's own MJPEG encoder.
#include "platform/media/video_frames.h"

#include <algorithm>
#include <cmath>

#include "platform/media/ffmpeg_support.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace tolvane::media {
namespace {

using Kind = MediaError::Kind;
// Seconds added at both ends of a request's window, so a frame that misses a bound only by
// floating-point rounding still counts as inside.
constexpr double kEpsilon = 1e-6;


// `source` rotated clockwise by `degrees`.
Image rotated(Image source, int degrees) {
  if (degrees == 0) return source;
  const std::int64_t w = source.width, h = source.height;
  Image out;
  out.width = degrees == 180 ? w : h;
  out.height = degrees == 180 ? h : w;
  out.rgb.resize(source.rgb.size());
  for (std::int64_t yd = 0; yd < out.height; ++yd) {
    for (std::int64_t xd = 0; xd < out.width; ++xd) {
      std::int64_t xs = 0, ys = 0;
      // Each output pixel looks up the source pixel that lands on it. A 320x180 source turned by
      // 90 gives 180x320, whose top left pixel reads source (0, 179), the bottom left corner, as a
      // clockwise turn requires. At 270 the same pixel reads (319, 0), the top right corner.
      if (degrees == 90) xs = yd, ys = h - 1 - xd;
      else if (degrees == 180) xs = w - 1 - xd, ys = h - 1 - yd;
      else xs = w - 1 - yd, ys = xd;
      std::copy_n(&source.rgb[static_cast<std::size_t>((ys * w + xs) * 3)], 3,
                  &out.rgb[static_cast<std::size_t>((yd * out.width + xd) * 3)]);
    }
  }
  return out;
}

}  // namespace

// What one reader keeps between calls. The file position and the decoder's queue carry over, so
// FrameReader::nextFrame goes on where the last call stopped, while frameAt seeks and flushes
// first.
struct FrameReader::State {
  MediaLimits limits;
  ffmpeg::Watch watch;
  ffmpeg::CheckedInput input;
  ffmpeg::CodecPtr codec;
  ffmpeg::PacketPtr packet{av_packet_alloc()};
  ffmpeg::FramePtr frame{av_frame_alloc()};

  void check() {
    watch.check([&] { ffmpeg::timedOut(watch, "Reading frames of the video"); });
  }

  // The next decoded frame of the video stream, or false at the end.
  bool nextFrame() {
    // The decoder is asked for a frame first and gets a new packet only when it answers EAGAIN, so
    // its queue has room for the send. The deadline and cancellation are tested on each pass,
    // which lets a long run of packets without a frame be stopped.
    for (;;) {
      check();
      const int received = avcodec_receive_frame(codec.get(), frame.get());
      if (received >= 0) {
        // The decoded size may differ from the one the container states, so it is held against the
        // limits before convert allocates for it.
        ffmpeg::checkFrameSize(*frame, limits);
        return true;
      }
      if (received == AVERROR_EOF) return false;
      if (received != AVERROR(EAGAIN)) return false;  // damaged data: no frame here
      const int read = av_read_frame(input.format.get(), packet.get());
      if (read < 0) {
        // Tested before the failed read is taken for the end, so a deadline or cancellation that
        // struck during the read throws instead of passing as a finished video.
        check();
        avcodec_send_packet(codec.get(), nullptr);  // drain what the decoder holds
        continue;
      }
      if (packet->stream_index == input.videoStream) avcodec_send_packet(codec.get(), packet.get());
      av_packet_unref(packet.get());
    }
  }

  Image convert(const FrameRequest& request) {
    const int rotation = input.info.video->rotationDegrees;
    const bool quarter = rotation % 180 != 0;
    // The box applies to the upright picture, but scaling happens before the turn, so a quarter
    // turn swaps the sides twice. A 1920x1080 frame with rotation 90 is shown as 1080x1920; a
    // 640x640 box gives scale 1/3 and an upright 360x640, so the scaler makes 640x360 and rotated
    // turns it.
    const double shownW = quarter ? frame->height : frame->width;
    const double shownH = quarter ? frame->width : frame->height;
    // Starting at 1 keeps small frames at their own size; a box side of 0 or less sets no limit.
    double scale = 1.0;
    if (request.maximumWidth > 0) scale = std::min(scale, static_cast<double>(request.maximumWidth) / shownW);
    if (request.maximumHeight > 0) scale = std::min(scale, static_cast<double>(request.maximumHeight) / shownH);
    const auto outShownW = std::max<std::int64_t>(1, std::llround(shownW * scale));
    const auto outShownH = std::max<std::int64_t>(1, std::llround(shownH * scale));
    Image image;
    image.width = quarter ? outShownH : outShownW;
    image.height = quarter ? outShownW : outShownH;
    image.rgb.resize(static_cast<std::size_t>(image.width * image.height * 3));
    // Built anew from each frame's own size and pixel format, so a stream that changes either
    // midway is still converted.
    ffmpeg::ScalerPtr scaler(
        sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), static_cast<int>(image.width),
                       static_cast<int>(image.height), AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) throw MediaError(Kind::unreadable, "The video's frames could not be converted");
    std::uint8_t* planes[1] = {image.rgb.data()};
    const int strides[1] = {static_cast<int>(image.width * 3)};
    sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
    return rotated(std::move(image), rotation);
  }
};

FrameReader::FrameReader(const std::filesystem::path& file, const MediaLimits& limits, const exec::Clock& clock,
                         const exec::CancelToken* cancel)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.limits = limits;
  // Started before the file is opened and not restarted later, so one budget covers the opening
  // and all reading over the reader's life.
  s.watch.start(clock, limits.budget, cancel);
  s.input = ffmpeg::openChecked(file, limits, s.watch);
  if (s.input.videoStream < 0) throw MediaError(Kind::noVideoTrack, "The file has no video track");
  AVFormatContext& format = *s.input.format;
  for (unsigned i = 0; i < format.nb_streams; ++i)
    if (static_cast<int>(i) != s.input.videoStream) format.streams[i]->discard = AVDISCARD_ALL;
  const AVCodecParameters& parameters = *format.streams[s.input.videoStream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
  if (codec == nullptr) throw MediaError(Kind::unreadable, "The video's codec cannot be decoded");
  s.codec.reset(avcodec_alloc_context3(codec));
  if (!s.codec || avcodec_parameters_to_context(s.codec.get(), &parameters) < 0 ||
      avcodec_open2(s.codec.get(), codec, nullptr) < 0 || !s.packet || !s.frame)
    throw MediaError(Kind::unreadable, "The video decoder could not be opened");
}

// Defaulted here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
FrameReader::~FrameReader() = default;

const MediaInfo& FrameReader::info() const { return state_->input.info; }

std::optional<Image> FrameReader::frameAt(const FrameRequest& request) {
  State& s = *state_;
  const AVStream& stream = *s.input.format->streams[s.input.videoStream];
  const double from = request.seconds - request.toleranceBefore - kEpsilon;
  const double to = request.seconds + request.toleranceAfter + kEpsilon;
  // Converts seconds to stream ticks, counted from the stream's first timestamp. For 1.0 s, no
  // tolerance before and a time base of 1/12800, `from` is 0.999999 and the target tick 12799;
  // rounding down keeps it from passing the window's start.
  const auto target = static_cast<std::int64_t>(std::floor(std::max(0.0, from) / av_q2d(stream.time_base))) +
                      (stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time);
  // The backward flag asks for a key frame at or before the target, where decoding can begin. If
  // that fails, reading restarts at the stream's start and the loop below skips forward.
  if (av_seek_frame(s.input.format.get(), s.input.videoStream, target, AVSEEK_FLAG_BACKWARD) < 0)
    av_seek_frame(s.input.format.get(), s.input.videoStream, stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time,
                  AVSEEK_FLAG_BACKWARD);
  // Drops frames held from the old position. A decoder that was drained at the end of the video
  // also takes no packets until it is flushed, so a later request would find nothing.
  avcodec_flush_buffers(s.codec.get());
  const double start = stream.start_time == AV_NOPTS_VALUE ? 0.0 : ffmpeg::seconds(stream.start_time, stream.time_base);
  while (s.nextFrame()) {
    const double at = ffmpeg::seconds(s.frame->best_effort_timestamp, stream.time_base) - start;
    // Frames between the key frame and the window must be decoded, since later ones may build on
    // them, but they are not converted.
    if (std::isnan(at) || at < from) {
      av_frame_unref(s.frame.get());
      continue;
    }
    // Frames leave the decoder in display order, so none after this one can fall inside the
    // window. This one is used up: a following nextFrame starts behind it.
    if (at > to) {
      av_frame_unref(s.frame.get());
      return std::nullopt;
    }
    Image image = s.convert(request);
    av_frame_unref(s.frame.get());
    return image;
  }
  return std::nullopt;
}

std::optional<FrameReader::TimedImage> FrameReader::nextFrame(std::int64_t maximumWidth, std::int64_t maximumHeight) {
  State& s = *state_;
  const AVStream& stream = *s.input.format->streams[s.input.videoStream];
  const double start = stream.start_time == AV_NOPTS_VALUE ? 0.0 : ffmpeg::seconds(stream.start_time, stream.time_base);
  if (!s.nextFrame()) return std::nullopt;
  TimedImage timed;
  timed.seconds = ffmpeg::seconds(s.frame->best_effort_timestamp, stream.time_base) - start;
  // A frame without a usable time is still returned, at 0 seconds.
  if (!std::isfinite(timed.seconds)) timed.seconds = 0;
  timed.image = s.convert({0, 0, 0, maximumWidth, maximumHeight});
  av_frame_unref(s.frame.get());
  return timed;
}

std::string encodeJPEG(const Image& image, double quality) {
  ffmpeg::quietLog();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr || image.width <= 0 || image.height <= 0)
    throw MediaError(Kind::encoderUnavailable, "No JPEG encoder is available");
  ffmpeg::CodecPtr context(avcodec_alloc_context3(codec));
  ffmpeg::FramePtr frame(av_frame_alloc());
  ffmpeg::PacketPtr packet(av_packet_alloc());
  if (!context || !frame || !packet) throw MediaError(Kind::failed, "The JPEG encoder could not allocate its buffers");
  context->width = static_cast<int>(image.width);
  context->height = static_cast<int>(image.height);
  context->pix_fmt = AV_PIX_FMT_YUVJ420P;
  context->color_range = AVCOL_RANGE_JPEG;
  context->time_base = AVRational{1, 25};
  context->flags |= AV_CODEC_FLAG_QSCALE;
  // Quality 1 is the encoder's finest scale (1), 0 its coarsest (31).
  const int scale = std::clamp(static_cast<int>(std::lround(1 + (1.0 - std::clamp(quality, 0.0, 1.0)) * 30)), 1, 31);
  // The encoder takes its quantizer in lambda units, FF_QP2LAMBDA (118) to a step. Quality 0.8
  // gives scale 1 + 0.2 * 30 = 7, so 826 is set here.
  context->global_quality = scale * FF_QP2LAMBDA;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) throw MediaError(Kind::failed, "The JPEG encoder could not be opened");
  frame->format = AV_PIX_FMT_YUVJ420P;
  frame->width = context->width;
  frame->height = context->height;
  frame->quality = context->global_quality;
  if (av_frame_get_buffer(frame.get(), 0) < 0) throw MediaError(Kind::failed, "The JPEG encoder could not allocate its buffers");
  ffmpeg::ScalerPtr scaler(sws_getContext(context->width, context->height, AV_PIX_FMT_RGB24,
                                                                 context->width, context->height, AV_PIX_FMT_YUVJ420P,
                                                                 SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scaler) throw MediaError(Kind::failed, "The frame could not be converted for JPEG");
  const std::uint8_t* planes[1] = {image.rgb.data()};
  const int strides[1] = {static_cast<int>(image.width * 3)};
  sws_scale(scaler.get(), planes, strides, 0, context->height, frame->data, frame->linesize);
  // The null frame marks the end of input, so the loop below runs until the encoder has given up
  // all its output.
  if (avcodec_send_frame(context.get(), frame.get()) < 0 || avcodec_send_frame(context.get(), nullptr) < 0)
    throw MediaError(Kind::failed, "The JPEG encoder refused the frame");
  std::string bytes;
  while (avcodec_receive_packet(context.get(), packet.get()) >= 0) {
    bytes.append(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
    av_packet_unref(packet.get());
  }
  // The loop above ends on any error as well as at the end, so an encoder that failed without
  // output is caught here.
  if (bytes.empty()) throw MediaError(Kind::failed, "The JPEG encoder produced no image");
  return bytes;
}

}  // namespace tolvane::media
