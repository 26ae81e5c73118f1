// The audio decoder on FFmpeg (libavformat, libavcodec, libswresample): the
// only unit of the engine that includes FFmpeg's headers. Every limit that the
// container states is checked before the first packet is decoded; the decoded
// length is checked again before each buffer is kept; the deadline and the
// cancel token are tested by FFmpeg's interrupt callback during every read
// (the media library's watch and file opening, platform/media).
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string>

#include "compute-service/Whisper/whisper_audio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/media/ffmpeg_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tolvane::whisper {
namespace {

using Kind = WhisperAudioError::Kind;

// Up to 10 minutes are reserved at once; longer audio grows the vector.
constexpr std::size_t kReserveSamples = 9'600'000;
// A container may state a longer duration than its packets hold by this much
// before the file counts as truncated (encoder delay, padding, rounding).
constexpr double kTruncationSlackSeconds = 1.0;
// The larger of the two slacks applies in checkComplete: one second up to a stated 20 seconds,
// five percent beyond that.
constexpr double kTruncationSlackFraction = 0.05;

[[noreturn]] void fail(Kind kind, const std::string& description) { throw WhisperAudioError(kind, description); }

std::string avError(int code) { return media::ffmpeg::errorText(code); }

struct ResamplerCloser {
  // swr_free takes the address of the pointer and nulls it, so it works on this by-value copy.
  void operator()(SwrContext* c) const { swr_free(&c); }
};
using media::ffmpeg::CodecCloser;
using media::ffmpeg::FormatCloser;
using media::ffmpeg::FrameCloser;
using media::ffmpeg::PacketCloser;

// FFmpeg's interrupt callback consults the media library's watch; a stop
// becomes the engine's own timedOut.
struct Watch : media::ffmpeg::Watch {
  // Hides the base check and hands it a callback that throws timedOut, so callers in this file
  // never deal with the library's own stop.
  void check() {
    media::ffmpeg::Watch::check([] { fail(Kind::timedOut, "Decoding the audio took longer than its deadline"); });
  }
};

// A stream's stated duration in seconds, or a negative value when neither
// the stream nor the container states one.
double statedSeconds(const AVFormatContext& format, const AVStream& stream) {
  // The stream's duration counts in its own time base: 441,000 ticks of 1/44,100 make 10 seconds.
  // It is preferred because the container's duration, counted in microseconds, may cover other
  // streams too.
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  if (format.duration != AV_NOPTS_VALUE && format.duration > 0) return static_cast<double>(format.duration) / AV_TIME_BASE;
  return -1.0;
}

// Runs three times on the way to a sample: on the container's parameters, on the opened codec, and
// on each frame whose format differs from the last, since each of these can state other values.
void checkTrack(int channels, int sampleRate, const AudioLimits& limits) {
  if (channels < 1 || channels > limits.maximumChannels)
    fail(Kind::unreadable, "The audio has " + std::to_string(channels) + " channels; at most " +
                               std::to_string(limits.maximumChannels) + " can be read");
  if (sampleRate < limits.minimumSampleRate || sampleRate > limits.maximumSampleRate)
    fail(Kind::unreadable, "The audio's sample rate of " + std::to_string(sampleRate) + " Hz is outside " +
                               std::to_string(limits.minimumSampleRate) + "-" + std::to_string(limits.maximumSampleRate) +
                               " Hz");
}

[[noreturn]] void tooLong(const AudioLimits& limits) {
  fail(Kind::tooLong,
       "The audio is longer than " + std::to_string(static_cast<long long>(limits.maximumSeconds)) + " seconds");
}

// The constructor opens the file and applies the limits that can be tested up front; run() then
// moves packets through the codec and resampler into samples_. One object serves one file and one
// run, because run() moves the samples out.
class Decoder {
 public:
  Decoder(const std::filesystem::path& file, const AudioLimits& limits, const exec::Clock& clock,
          const exec::CancelToken* cancel)
      : limits_(limits) {
    // The watch starts before open(), so probing and stream analysis count against the decode
    // budget as well.
    watch_.start(clock, limits.decodeBudget, cancel);
    // A limit that is not finite or not positive counts as zero, which leaves no room for even one
    // sample. The default of 14,400 seconds gives 230,400,000 samples.
    const double maximum = std::isfinite(limits.maximumSeconds) && limits.maximumSeconds > 0 ? limits.maximumSeconds : 0.0;
    maxSamples_ = static_cast<std::uint64_t>(std::floor(maximum * kSampleRate));
    open(file);
  }

  // Reads until end of file, then empties the stages in the order data flows: codec first,
  // resampler second. Only then is the sample count final and fit to compare with the stated
  // duration.
  std::vector<float> run() {
    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    if (!packet || !frame) fail(Kind::unreadable, "The audio decoder could not allocate its buffers");
    for (;;) {
      watch_.check();
      const int read = av_read_frame(format_.get(), packet.get());
      if (read == AVERROR_EOF) break;
      if (read < 0) {
        // A deadline or cancellation makes the interrupted read return an error too. Testing the
        // watch first reports the stop as such instead of as an unreadable file.
        watch_.check();
        fail(Kind::unreadable, "The audio file could not be read: " + avError(read));
      }
      if (packet->stream_index == streamIndex_) {
        const int sent = avcodec_send_packet(codec_.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) fail(Kind::unreadable, "The audio could not be decoded: " + avError(sent));
        // Taking out every finished frame after each packet leaves the codec able to accept the
        // next one.
        drain(*frame);
      } else {
        av_packet_unref(packet.get());
      }
    }
    // A null packet tells the codec that no more input follows, so it releases the frames it was
    // holding back. Without it the end of the audio would be lost for codecs with delay.
    if (const int sent = avcodec_send_packet(codec_.get(), nullptr); sent < 0 && sent != AVERROR_EOF)
      fail(Kind::unreadable, "The audio could not be decoded: " + avError(sent));
    drain(*frame);
    flushResampler();
    checkComplete();
    return std::move(samples_);
  }

 private:
  void open(const std::filesystem::path& file) {
    struct stat info {};
    // These tests come before FFmpeg touches the path. stat follows symbolic links, so a link to a
    // regular file passes, while a directory, pipe or device is refused.
    if (::stat(file.c_str(), &info) != 0) fail(Kind::unreadable, "The audio file could not be opened");
    if (!S_ISREG(info.st_mode)) fail(Kind::unreadable, "The audio input is not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > limits_.maximumFileBytes)
      fail(Kind::tooLong, "The audio file is larger than " + std::to_string(limits_.maximumFileBytes) + " bytes");
    if (info.st_size == 0) fail(Kind::unreadable, "The audio file is empty");

    // FFmpeg probes by content first; the sniffed type only names a demuxer
    // to try when probing finds none.
    format_.reset(openWith(file, nullptr));
    if (!format_) {
      if (const AVInputFormat* hinted = hintedFormat(file)) format_.reset(openWith(file, hinted));
    }
    // Opening may have failed because the watch stopped it, so the stop is reported before the
    // format is blamed.
    watch_.check();
    if (!format_) fail(Kind::unreadable, "The audio file is not in a format that can be read");
    // Caps stream analysis at five seconds of media, since AV_TIME_BASE is one second in
    // microseconds.
    format_->max_analyze_duration = 5 * AV_TIME_BASE;
    if (const int found = avformat_find_stream_info(format_.get(), nullptr); found < 0) {
      watch_.check();
      fail(Kind::unreadable, "The audio file's streams could not be read: " + avError(found));
    }

    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        // The first audio stream wins, whatever the container marks as its default.
        streamIndex_ = static_cast<int>(i);
        break;
      }
    }
    if (streamIndex_ < 0) fail(Kind::noAudioTrack, "The file has no audio track");
    AVStream& stream = *format_->streams[streamIndex_];
    // Lets the demuxer skip the other streams' packets. run() still compares the stream index, as
    // discarding is only a request.
    for (unsigned i = 0; i < format_->nb_streams; ++i)
      if (static_cast<int>(i) != streamIndex_) format_->streams[i]->discard = AVDISCARD_ALL;

    const AVCodecParameters& parameters = *stream.codecpar;
    checkTrack(parameters.ch_layout.nb_channels, parameters.sample_rate, limits_);
    stated_ = statedSeconds(*format_, stream);
    // An unstated duration is −1 and passes here; convert() then enforces the limit on the samples
    // themselves.
    if (stated_ > limits_.maximumSeconds) tooLong(limits_);

    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr) fail(Kind::unreadable, "The audio's codec cannot be decoded");
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_ || avcodec_parameters_to_context(codec_.get(), &parameters) < 0)
      fail(Kind::unreadable, "The audio decoder could not be set up");
    // Keeps decoding on the calling thread instead of codec worker threads.
    codec_->thread_count = 1;
    if (const int opened = avcodec_open2(codec_.get(), codec, nullptr); opened < 0)
      fail(Kind::unreadable, "The audio decoder could not be opened: " + avError(opened));
    checkTrack(codec_->ch_layout.nb_channels, codec_->sample_rate, limits_);

    // Reserve what the stated length needs, at most ten minutes' worth.
    std::uint64_t expected = stated_ > 0 ? static_cast<std::uint64_t>(stated_ * kSampleRate) + kSampleRate : kSampleRate;
    // A stated 60 seconds reserves 976,000 samples, one second of headroom included. The two caps
    // keep a false duration from claiming a huge allocation.
    samples_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({expected, maxSamples_, kReserveSamples})));
  }

  AVFormatContext* openWith(const std::filesystem::path& file, const AVInputFormat* format) {
    return media::ffmpeg::openInput(file, watch_, format).release();
  }

  // Returns null when the type is not recognised or this FFmpeg build lacks the demuxer, and then
  // no second attempt is made. The final "mov" covers both remaining types, QuickTime and MP4.
  static const AVInputFormat* hintedFormat(const std::filesystem::path& file) {
    const std::optional<std::string> type = sniffedMIMEType(file);
    if (!type) return nullptr;
    const char* name = *type == "audio/wav"    ? "wav"
                       : *type == "audio/aiff" ? "aiff"
                       : *type == "audio/flac" ? "flac"
                       : *type == "audio/x-caf" ? "caf"
                       : *type == "audio/mpeg" ? "mp3"
                                               : "mov";
    return av_find_input_format(name);
  }

  // Builds the resampler on the first frame and again whenever rate, sample format or channel
  // layout changes mid-stream. With the same input as before it returns at once.
  void configureResampler(const AVFrame& frame) {
    if (resampler_ && frame.sample_rate == inRate_ && frame.format == inFormat_ &&
        av_channel_layout_compare(&frame.ch_layout, &inLayout_) == 0)
      return;
    checkTrack(frame.ch_layout.nb_channels, frame.sample_rate, limits_);
    // The old resampler still holds delayed samples. They must be appended before it is replaced,
    // or a gap would appear at the change.
    flushResampler();
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* context = nullptr;
    if (swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, kSampleRate, const_cast<AVChannelLayout*>(&frame.ch_layout),
                            static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr) < 0 ||
        swr_init(context) < 0) {
      // The context has no owner until the reset below, so it is freed by hand before throwing.
      swr_free(&context);
      fail(Kind::unreadable, "The audio could not be resampled");
    }
    resampler_.reset(context);
    av_channel_layout_uninit(&inLayout_);
    // A deep copy, because a layout can own memory that goes away when the frame is released.
    av_channel_layout_copy(&inLayout_, &frame.ch_layout);
    inRate_ = frame.sample_rate;
    inFormat_ = frame.format;
  }

  void drain(AVFrame& frame) {
    for (;;) {
      const int received = avcodec_receive_frame(codec_.get(), &frame);
      // Both codes are normal ends: EAGAIN means the codec wants another packet, EOF that it is
      // fully emptied after the null packet.
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) fail(Kind::unreadable, "The audio could not be decoded: " + avError(received));
      configureResampler(frame);
      // extended_data lists every plane, while a frame's data array holds only eight; planar audio
      // has one plane per channel.
      convert(frame.extended_data, frame.nb_samples);
      av_frame_unref(&frame);
    }
  }

  // Converts `count` input samples (or flushes with none) into the output,
  // refusing before the copy when the output would cross the limit.
  void convert(std::uint8_t** input, int count) {
    // An upper bound that includes samples buffered from earlier calls, so the real count can be
    // smaller and only `made` samples are kept. With no input it covers just the buffered tail.
    const int room = swr_get_out_samples(resampler_.get(), count);
    if (room < 0) fail(Kind::unreadable, "The audio could not be resampled");
    if (room == 0) return;
    std::vector<float> buffer(static_cast<std::size_t>(room));
    // Mono output has a single plane, so the address of one pointer serves as the whole plane
    // array.
    auto* out = reinterpret_cast<std::uint8_t*>(buffer.data());
    const int made = swr_convert(resampler_.get(), &out, room, const_cast<const std::uint8_t**>(input), count);
    if (made < 0) fail(Kind::unreadable, "The audio could not be resampled");
    // Exactly maxSamples_ samples are still accepted; one more throws.
    if (samples_.size() + static_cast<std::uint64_t>(made) > maxSamples_) tooLong(limits_);
    samples_.insert(samples_.end(), buffer.begin(), buffer.begin() + made);
  }

  void flushResampler() {
    // Does nothing before the first frame, which is the case for a track that yields no audio.
    if (resampler_) convert(nullptr, 0);
  }

  // A container that states a length its packets fall well short of was cut.
  void checkComplete() const {
    if (stated_ <= 0) return;
    // For a stated 100 seconds the slack is 5, so fewer than 95 decoded seconds count as
    // truncated; for a stated 10 seconds the threshold is 9.
    const double decoded = static_cast<double>(samples_.size()) / kSampleRate;
    const double slack = std::max(kTruncationSlackSeconds, stated_ * kTruncationSlackFraction);
    if (decoded + slack < stated_)
      fail(Kind::unreadable, "The audio file is truncated: it holds " + std::to_string(decoded) + " of " +
                                 std::to_string(stated_) + " seconds");
  }

  // Held by reference, so the caller's limits must outlive the decoder.
  const AudioLimits& limits_;
  // Declared before format_ and therefore destroyed after it, because the format context's
  // interrupt callback consults this watch.
  Watch watch_;
  std::uint64_t maxSamples_ = 0;
  double stated_ = -1.0;
  int streamIndex_ = -1;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecContext, CodecCloser> codec_;
  std::unique_ptr<SwrContext, ResamplerCloser> resampler_;
  AVChannelLayout inLayout_{};
  int inRate_ = 0;
  int inFormat_ = -1;
  std::vector<float> samples_;

 public:
  // inLayout_ is a plain C struct that nothing else releases. It is filled only during run(), so a
  // constructor that throws leaves nothing in it to free.
  ~Decoder() { av_channel_layout_uninit(&inLayout_); }
};

}  // namespace

std::vector<float> loadMono16k(const std::filesystem::path& file, const AudioLimits& limits, const exec::Clock& clock,
                               const exec::CancelToken* cancel) {
  // Set before the decoder is constructed, since opening the file can already make FFmpeg log.
  media::ffmpeg::quietLog();
  Decoder decoder(file, limits, clock, cancel);
  return decoder.run();
}

}  // namespace tolvane::whisper
