/*
 * Turns raw RGB frames into an H.264 track in an MP4 container. The constructor creates the file,
 * opens the encoder and writes the container's header; append converts each frame to 4:2:0 and
 * passes it to drain, which moves finished packets into the file; finish flushes the encoder and
 * writes the trailer. They share State, whose failed and finished flags close the writer to
 * further frames, and whose destructor deletes the file unless finish got to its end.
 */
#include "platform/media/video_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/media/ffmpeg_support.h"
#include "platform/media/media_file.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace tolvane::media {

using Kind = MediaError::Kind;

struct VideoWriter::State {
  std::filesystem::path file;
  VideoWriterSettings settings;
  ffmpeg::FormatPtr out;
  ffmpeg::CodecPtr encoder;
  ffmpeg::ScalerPtr scaler;
  AVStream* stream = nullptr;
  std::int64_t frames = 0;
  bool finished = false;
  bool failed = false;

  ~State() {
    if (out && out->pb != nullptr) avio_closep(&out->pb);
    // avformat_close_input is for inputs; an output context is freed plainly.
    if (out) avformat_free_context(out.release());
    // Also reached when the VideoWriter constructor throws, as state_ is complete by then, so a
    // half set up writer leaves no file behind.
    if (!finished) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  }

  [[noreturn]] void fail(Kind kind, const std::string& what) {
    failed = true;
    throw MediaError(kind, what);
  }

  // Sends one frame, or null to begin the flush, then takes packets until the encoder wants input
  // or has ended. The encoder may hold frames back, so one call can write nothing and a later one
  // several packets.
  void drain(AVFrame* frame) {
    if (const int sent = avcodec_send_frame(encoder.get(), frame); sent < 0 && sent != AVERROR_EOF)
      fail(Kind::failed, "The encoder refused a frame: " + ffmpeg::errorText(sent));
    ffmpeg::PacketPtr packet(av_packet_alloc());
    for (;;) {
      const int received = avcodec_receive_packet(encoder.get(), packet.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) fail(Kind::failed, "The encoder failed: " + ffmpeg::errorText(received));
      // The encoder counts in 1/fps, but the muxer may pick a finer unit when the header is
      // written. If that is 1/12288 at 24 fps, tick 1 becomes 512.
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // The muxer takes over the packet's data and leaves it blank, so the packet is reused
      // without an unref.
      if (const int w = av_interleaved_write_frame(out.get(), packet.get()); w < 0)
        fail(Kind::failed, "The video could not be written: " + ffmpeg::errorText(w));
    }
  }
};

VideoWriter::VideoWriter(const std::filesystem::path& file, const VideoWriterSettings& settings)
    : state_(std::make_unique<State>()) {
  ffmpeg::quietLog();
  // 4:2:0 halves the chroma both ways, hence the even sides. Tested before the file is created, so
  // a refusal leaves none.
  if (settings.width < 2 || settings.height < 2 || settings.width % 2 != 0 || settings.height % 2 != 0 ||
      settings.fps < 1)
    throw MediaError(Kind::failed, "The video size or rate cannot be encoded");
  // O_EXCL refuses an existing name. The mode is set at creation, and the file keeps it when
  // FFmpeg opens it again by name below.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw MediaError(Kind::failed, "The output file could not be created");
  ::close(fd);
  State& s = *state_;
  // Set only once the file is this writer's own; any earlier, the destructor would delete an
  // existing file that the open had just refused.
  s.file = file;
  s.settings = settings;

  AVFormatContext* context = nullptr;
  if (avformat_alloc_output_context2(&context, nullptr, "mp4", nullptr) < 0 || context == nullptr)
    s.fail(Kind::failed, "The output container could not be set up");
  s.out.reset(context);
  s.out->flags |= AVFMT_FLAG_BITEXACT;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) s.fail(Kind::encoderUnavailable, "No encoder for h264 is available");
  s.stream = avformat_new_stream(s.out.get(), nullptr);
  if (s.stream == nullptr) s.fail(Kind::failed, "The output video track could not be added");
  s.encoder.reset(avcodec_alloc_context3(codec));
  if (!s.encoder) s.fail(Kind::failed, "The video encoder could not be set up");
  AVCodecContext& enc = *s.encoder;
  enc.width = static_cast<int>(settings.width);
  enc.height = static_cast<int>(settings.height);
  enc.pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one frame, so append can use the frame's index as its timestamp.
  enc.time_base = AVRational{1, settings.fps};
  enc.framerate = AVRational{settings.fps, 1};
  enc.gop_size = settings.fps;
  if (settings.bitRate > 0) enc.bit_rate = settings.bitRate;
  enc.flags |= AV_CODEC_FLAG_BITEXACT;
  // MP4 keeps the codec's parameter sets in the track's header, so the encoder must be told before
  // it is opened to hand them over separately.
  if (s.out->oformat->flags & AVFMT_GLOBALHEADER) enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "profile", "high", 0);
  av_dict_set(&options, "preset", "medium", 0);
  const int opened = avcodec_open2(&enc, codec, &options);
  av_dict_free(&options);
  if (opened < 0) s.fail(Kind::encoderUnavailable, "The h264 encoder could not be opened");
  if (avcodec_parameters_from_context(s.stream->codecpar, &enc) < 0)
    s.fail(Kind::failed, "The video track could not be set up");
  s.stream->time_base = enc.time_base;
  s.stream->avg_frame_rate = enc.framerate;

  AVDictionary* io = nullptr;
  av_dict_set(&io, "protocol_whitelist", "file", 0);
  // Without the prefix, FFmpeg could take a name with a colon in it for a protocol.
  const std::string url = "file:" + file.string();
  const int opening = avio_open2(&s.out->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &io);
  av_dict_free(&io);
  if (opening < 0) s.fail(Kind::failed, "The output file could not be opened: " + ffmpeg::errorText(opening));
  if (const int h = avformat_write_header(s.out.get(), nullptr); h < 0)
    s.fail(Kind::failed, "The output could not be started: " + ffmpeg::errorText(h));
  s.scaler.reset(sws_getContext(enc.width, enc.height, AV_PIX_FMT_RGB24, enc.width, enc.height, AV_PIX_FMT_YUV420P,
                                SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr));
  if (!s.scaler) s.fail(Kind::failed, "The video frames could not be converted");
}

VideoWriter::~VideoWriter() = default;

void VideoWriter::append(std::span<const std::uint8_t> rgb) {
  State& s = *state_;
  if (s.failed || s.finished) throw MediaError(Kind::failed, "The video writer takes no more frames");
  const std::size_t frameBytes = static_cast<std::size_t>(s.settings.width * s.settings.height * 3);
  if (rgb.size() % frameBytes != 0) s.fail(Kind::failed, "A frame of another size was handed to the video writer");
  for (std::size_t at = 0; at < rgb.size(); at += frameBytes) {
    // A new frame each time, because the encoder may still hold a reference to the last one.
    ffmpeg::FramePtr frame(av_frame_alloc());
    if (!frame) s.fail(Kind::failed, "The video frame could not be allocated");
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(s.settings.width);
    frame->height = static_cast<int>(s.settings.height);
    if (av_frame_get_buffer(frame.get(), 0) < 0) s.fail(Kind::failed, "The video frame could not be allocated");
    const std::uint8_t* source[1] = {rgb.data() + at};
    const int stride[1] = {static_cast<int>(s.settings.width * 3)};
    sws_scale(s.scaler.get(), source, stride, 0, frame->height, frame->data, frame->linesize);
    frame->pts = s.frames;
    s.drain(frame.get());
    ++s.frames;
  }
}

void VideoWriter::finish() {
  State& s = *state_;
  if (s.failed || s.finished) throw MediaError(Kind::failed, "The video writer cannot finish");
  s.drain(nullptr);
  if (const int t = av_write_trailer(s.out.get()); t < 0)
    s.fail(Kind::failed, "The video could not be completed: " + ffmpeg::errorText(t));
  // Closing writes out what is still buffered, so a write error may show only here. It also nulls
  // pb, which keeps the destructor from closing it again.
  if (const int c = avio_closep(&s.out->pb); c < 0)
    s.fail(Kind::failed, "The video could not be completed: " + ffmpeg::errorText(c));
  s.finished = true;
}

std::int64_t VideoWriter::framesWritten() const { return state_->frames; }
const std::filesystem::path& VideoWriter::file() const { return state_->file; }

}  // namespace tolvane::media
