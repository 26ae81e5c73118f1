// The mono audio decoder and AAC encoder on FFmpeg (libavformat, libavcodec,
// libswresample). Every limit that the container states is checked before the
// first packet is decoded; the decoded length is checked again before each
// buffer is kept; the deadline and the cancel token are tested by FFmpeg's
// interrupt callback during every read (the watch and file opening of
// ffmpeg_support.h).
#include "platform/media/mono_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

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

namespace tolvane::media {

// The kind is stored twice, as the typed kind_ and as DomainError's integer code, so renumbering
// the enumerators changes the codes that callers see.
AudioDecodeError::AudioDecodeError(Kind kind, const std::string& description, std::string domain)
    : DomainError(std::move(domain), static_cast<int>(kind), description), kind_(kind) {}

// Encode errors all carry code 1; only the description tells them apart.
AudioEncodeError::AudioEncodeError(const std::string& description) : DomainError(kDomain, 1, description) {}

namespace {

// A head too short to hold the text at that offset is simply no match, so callers need no length
// checks of their own.
bool textAt(std::span<const std::uint8_t> head, std::size_t offset, std::string_view text) {
  if (head.size() < offset + text.size()) return false;
  return std::equal(text.begin(), text.end(), head.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

}  // namespace

// The furthest test reads bytes 8 to 11, so twelve bytes are enough. RIFF and FORM are shared by
// several formats and need the second tag at offset 8 to count.
std::optional<std::string> sniffedMIMEType(std::span<const std::uint8_t> head) {
  if (textAt(head, 0, "RIFF") && textAt(head, 8, "WAVE")) return "audio/wav";
  if (textAt(head, 0, "FORM") && (textAt(head, 8, "AIFF") || textAt(head, 8, "AIFC"))) return "audio/aiff";
  if (textAt(head, 0, "fLaC")) return "audio/flac";
  if (textAt(head, 0, "caff")) return "audio/x-caf";
  // Without an ID3 tag, an MPEG audio frame starts with eleven set bits: 0xFF and then a byte of
  // at least 0xE0, as in FF FB.
  if (textAt(head, 0, "ID3") || (head.size() >= 2 && head[0] == 0xFF && head[1] >= 0xE0)) return "audio/mpeg";
  // The first four bytes hold the box size, so the tag sits at offset 4. Any brand other than
  // QuickTime's is reported as audio/mp4, whether or not the file also holds video.
  if (textAt(head, 4, "ftyp")) return textAt(head, 8, "qt  ") ? "video/quicktime" : "audio/mp4";
  return std::nullopt;
}

// Being noexcept, it turns every failure, even a failed allocation, into "unknown type".
std::optional<std::string> sniffedMIMEType(const std::filesystem::path& file) noexcept {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::uint8_t head[12];
    // A file shorter than twelve bytes makes read() fail but still fills what there is; gcount()
    // gives the true length for the span.
    in.read(reinterpret_cast<char*>(head), sizeof head);
    return sniffedMIMEType(std::span<const std::uint8_t>(head, static_cast<std::size_t>(in.gcount())));
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

using Kind = AudioDecodeError::Kind;

// Up to 10 minutes are reserved at once; longer audio grows the vector.
constexpr std::uint64_t kReserveSeconds = 600;
// A container may state a longer duration than its packets hold by this much
// before the file counts as truncated (encoder delay, padding, rounding).
constexpr double kTruncationSlackSeconds = 1.0;
// The larger slack applies: 5 % of 10 seconds is only 0.5, so 1 second counts, while 100 seconds
// allow 5. The two meet at 20 seconds.
constexpr double kTruncationSlackFraction = 0.05;

[[noreturn]] void fail(Kind kind, const std::string& description) { throw AudioDecodeError(kind, description); }

std::string avError(int code) { return ffmpeg::errorText(code); }

struct ResamplerCloser {
  // swr_free clears the pointer it is given, which here is only the parameter's copy.
  void operator()(SwrContext* c) const { swr_free(&c); }
};
using ffmpeg::CodecCloser;
using ffmpeg::FormatCloser;
using ffmpeg::FrameCloser;
using ffmpeg::PacketCloser;

// FFmpeg's interrupt callback consults the media library's watch; a stop
// becomes the engine's own timedOut.
struct Watch : ffmpeg::Watch {
  // Hides the base's check() so that every caller in the decoder gets an AudioDecodeError without
  // passing a handler.
  void check() {
    ffmpeg::Watch::check([] { fail(Kind::timedOut, "Decoding the audio took longer than its deadline"); });
  }
};

// A stream's stated duration in seconds, or a negative value when neither
// the stream nor the container states one.
double statedSeconds(const AVFormatContext& format, const AVStream& stream) {
  // The stream's own length comes first and counts in its time base: 441000 ticks of 1/44100 are
  // 10 seconds. The container's length counts in microseconds. A length of zero is treated as not
  // stated.
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  if (format.duration != AV_NOPTS_VALUE && format.duration > 0) return static_cast<double>(format.duration) / AV_TIME_BASE;
  return -1.0;
}

// Called for the container's parameters, for the opened decoder and for each change of frame
// format, since these can disagree. Both ends of each range are allowed.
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

class Decoder {
 public:
  Decoder(const std::filesystem::path& file, const AudioLimits& limits, const RateChoice& rate, const exec::Clock& clock,
          const exec::CancelToken* cancel)
      : limits_(limits) {
    // The watch starts before the file is opened, so opening and stream analysis use up the same
    // budget as decoding.
    watch_.start(clock, limits.decodeBudget, cancel);
    open(file, rate);
  }

  int rate() const { return outRate_; }

  // Can be used once, because it moves the samples out. Packets are decoded and resampled as they
  // are read; at the end the decoder is emptied first, then the resampler, and only then is the
  // length judged.
  std::vector<float> run() {
    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    if (!packet || !frame) fail(Kind::unreadable, "The audio decoder could not allocate its buffers");
    for (;;) {
      watch_.check();
      const int read = av_read_frame(format_.get(), packet.get());
      if (read == AVERROR_EOF) break;
      if (read < 0) {
        // An interrupted read also returns an error, so the watch is asked first; otherwise a
        // time-out would be reported as an unreadable file.
        watch_.check();
        fail(Kind::unreadable, "The audio file could not be read: " + avError(read));
      }
      if (packet->stream_index == streamIndex_) {
        const int sent = avcodec_send_packet(codec_.get(), packet.get());
        // The decoder holds its own reference to the data it needs, so the packet can be released
        // for the next read.
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) fail(Kind::unreadable, "The audio could not be decoded: " + avError(sent));
        // Taking out all ready frames after each packet makes room in the decoder for the next
        // one.
        drain(*frame);
      } else {
        av_packet_unref(packet.get());
      }
    }
    // A null packet tells the decoder that no more input comes, which releases the frames it has
    // held back.
    if (const int sent = avcodec_send_packet(codec_.get(), nullptr); sent < 0 && sent != AVERROR_EOF)
      fail(Kind::unreadable, "The audio could not be decoded: " + avError(sent));
    drain(*frame);
    flushResampler();
    checkComplete();
    return std::move(samples_);
  }

 private:
  void open(const std::filesystem::path& file, const RateChoice& rate) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) fail(Kind::unreadable, "The audio file could not be opened");
    // A pipe or device could block or never end, and its size would say nothing, so it is refused
    // before FFmpeg opens it.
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
    // Asked before the format error, so that a passed deadline is not reported as an unknown
    // format.
    watch_.check();
    if (!format_) fail(Kind::unreadable, "The audio file is not in a format that can be read");
    // Stream analysis may look at up to five seconds of media; AV_TIME_BASE is one second in
    // microseconds.
    format_->max_analyze_duration = 5 * AV_TIME_BASE;
    if (const int found = avformat_find_stream_info(format_.get(), nullptr); found < 0) {
      watch_.check();
      fail(Kind::unreadable, "The audio file's streams could not be read: " + avError(found));
    }

    // The first audio stream wins; further audio tracks are ignored.
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        streamIndex_ = static_cast<int>(i);
        break;
      }
    }
    if (streamIndex_ < 0) fail(Kind::noAudioTrack, "The file has no audio track");
    AVStream& stream = *format_->streams[streamIndex_];
    // Lets the demuxer skip the packets of other streams. run() still compares the stream index of
    // each packet it gets.
    for (unsigned i = 0; i < format_->nb_streams; ++i)
      if (static_cast<int>(i) != streamIndex_) format_->streams[i]->discard = AVDISCARD_ALL;

    const AVCodecParameters& parameters = *stream.codecpar;
    checkTrack(parameters.ch_layout.nb_channels, parameters.sample_rate, limits_);
    stated_ = statedSeconds(*format_, stream);
    // An unstated length is negative and passes here; convert() then enforces the limit on the
    // samples themselves.
    if (stated_ > limits_.maximumSeconds) tooLong(limits_);

    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr) fail(Kind::unreadable, "The audio's codec cannot be decoded");
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_ || avcodec_parameters_to_context(codec_.get(), &parameters) < 0)
      fail(Kind::unreadable, "The audio decoder could not be set up");
    codec_->thread_count = 1;
    if (const int opened = avcodec_open2(codec_.get(), codec, nullptr); opened < 0)
      fail(Kind::unreadable, "The audio decoder could not be opened: " + avError(opened));
    // Opening the decoder can settle on other values than the container stated, so they are
    // checked again before the output rate is derived from them.
    checkTrack(codec_->ch_layout.nb_channels, codec_->sample_rate, limits_);
    // The caller's function picks the output rate from the input rate. Only 1 and
    // maximumSampleRate bound the result; minimumSampleRate applies to the input alone.
    outRate_ = rate(codec_->sample_rate);
    if (outRate_ < 1 || outRate_ > limits_.maximumSampleRate)
      fail(Kind::unreadable, "The audio cannot be resampled to " + std::to_string(outRate_) + " Hz");
    // A NaN, infinite or negative maximum becomes 0, since converting such a product to an integer
    // would be undefined. The limit is then zero samples, so the first one decoded is refused.
    const double maximum = std::isfinite(limits_.maximumSeconds) && limits_.maximumSeconds > 0 ? limits_.maximumSeconds : 0.0;
    maxSamples_ = static_cast<std::uint64_t>(std::floor(maximum * outRate_));

    // Reserve what the stated length needs, at most ten minutes' worth.
    const std::uint64_t second = static_cast<std::uint64_t>(outRate_);
    // One second is added for padding: 10 stated seconds at 16000 Hz give 176000 samples. An
    // unstated length reserves one second.
    std::uint64_t expected = stated_ > 0 ? static_cast<std::uint64_t>(stated_ * outRate_) + second : second;
    const std::uint64_t reserveCap = kReserveSeconds * second;
    // The smallest of the three counts, so a header that claims hours cannot by itself make the
    // vector reserve more than ten minutes or more than the limit.
    samples_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({expected, maxSamples_, reserveCap})));
  }

  AVFormatContext* openWith(const std::filesystem::path& file, const AVInputFormat* format) {
    // Ownership passes to the caller as a raw pointer, which open() puts into format_ at once.
    return ffmpeg::openInput(file, watch_, format).release();
  }

  // Both "audio/mp4" and "video/quicktime" fall through to the "mov" demuxer, which reads either.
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

  // Called for each frame, but keeps the resampler while rate, sample format and channel layout
  // stay the same. The output rate never changes, so samples_ remains one continuous signal even
  // when the input format switches.
  void configureResampler(const AVFrame& frame) {
    if (resampler_ && frame.sample_rate == inRate_ && frame.format == inFormat_ &&
        av_channel_layout_compare(&frame.ch_layout, &inLayout_) == 0)
      return;
    checkTrack(frame.ch_layout.nb_channels, frame.sample_rate, limits_);
    // The old resampler's held-back samples must be appended before it is replaced, or the audio
    // at the switch would be lost. On the first frame there is none and this does nothing.
    flushResampler();
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* context = nullptr;
    if (swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, outRate_, const_cast<AVChannelLayout*>(&frame.ch_layout),
                            static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr) < 0 ||
        swr_init(context) < 0) {
      // The context may exist although its setup failed, so it is freed before fail() throws.
      swr_free(&context);
      fail(Kind::unreadable, "The audio could not be resampled");
    }
    resampler_.reset(context);
    // A channel layout can own heap memory, so the old one is released before the copy. The copy
    // also outlives the frame, which drain() clears.
    av_channel_layout_uninit(&inLayout_);
    av_channel_layout_copy(&inLayout_, &frame.ch_layout);
    inRate_ = frame.sample_rate;
    inFormat_ = frame.format;
  }

  void drain(AVFrame& frame) {
    for (;;) {
      const int received = avcodec_receive_frame(codec_.get(), &frame);
      // Both codes are normal ends: the first asks for another packet, the second follows the
      // final null packet.
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) fail(Kind::unreadable, "The audio could not be decoded: " + avError(received));
      configureResampler(frame);
      // extended_data lists every channel plane, while a frame's data array has room for only
      // eight.
      convert(frame.extended_data, frame.nb_samples);
      av_frame_unref(&frame);
    }
  }

  // Converts `count` input samples (or flushes with none) into the output,
  // refusing before the copy when the output would cross the limit.
  void convert(std::uint8_t** input, int count) {
    // An upper bound that includes samples held back from earlier calls, so the buffer is large
    // enough for the conversion; the true count is known only afterwards.
    const int room = swr_get_out_samples(resampler_.get(), count);
    if (room < 0) fail(Kind::unreadable, "The audio could not be resampled");
    if (room == 0) return;
    std::vector<float> buffer(static_cast<std::size_t>(room));
    auto* out = reinterpret_cast<std::uint8_t*>(buffer.data());
    const int made = swr_convert(resampler_.get(), &out, room, const_cast<const std::uint8_t**>(input), count);
    if (made < 0) fail(Kind::unreadable, "The audio could not be resampled");
    // Exactly maxSamples_ samples are still accepted; one more raises tooLong.
    if (samples_.size() + static_cast<std::uint64_t>(made) > maxSamples_) tooLong(limits_);
    samples_.insert(samples_.end(), buffer.begin(), buffer.begin() + made);
  }

  void flushResampler() {
    // Null input with a count of 0 makes libswresample hand out the samples it still holds.
    if (resampler_) convert(nullptr, 0);
  }

  // A container that states a length its packets fall well short of was cut.
  void checkComplete() const {
    if (stated_ <= 0) return;
    // open() has made sure that outRate_ is at least 1, so the division is defined.
    const double decoded = static_cast<double>(samples_.size()) / outRate_;
    const double slack = std::max(kTruncationSlackSeconds, stated_ * kTruncationSlackFraction);
    // For 60 stated seconds the slack is 3: 57 decoded seconds pass, 56.9 fail.
    if (decoded + slack < stated_)
      fail(Kind::unreadable, "The audio file is truncated: it holds " + std::to_string(decoded) + " of " +
                                 std::to_string(stated_) + " seconds");
  }

  // Only a reference, so the caller's limits must outlive the decoder.
  const AudioLimits& limits_;
  // Declared before format_ and so destroyed after it, because FFmpeg's interrupt callback
  // consults the watch for as long as the file is open.
  Watch watch_;
  std::uint64_t maxSamples_ = 0;
  int outRate_ = 0;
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
  // The layout is a plain C struct that no smart pointer releases. If the constructor throws, this
  // does not run, but the layout is then still empty.
  ~Decoder() { av_channel_layout_uninit(&inLayout_); }
};

}  // namespace

MonoAudio decodeMono(const std::filesystem::path& file, const AudioLimits& limits, const RateChoice& rate,
                     const exec::Clock& clock, const exec::CancelToken* cancel) {
  ffmpeg::quietLog();
  // The constructor opens the file and makes all the checks on its header, so an unsuitable file
  // throws before run() starts.
  Decoder decoder(file, limits, rate, clock, cancel);
  MonoAudio audio;
  audio.samples = decoder.run();
  audio.sampleRate = decoder.rate();
  return audio;
}

// ---- AAC ---------------------------------------------------------------------------

namespace {

[[noreturn]] void encodeFailed(const std::string& what) { throw AudioEncodeError(what); }

// Use it as constructor, write(), then finish() once. The constructor already writes the container
// header, and finish() adds the trailer without which an MP4 file cannot be played. A write()
// whose length is no multiple of the frame size should be the last, as only the final frame may be
// short.
class AACWriter {
 public:
  AACWriter(const std::filesystem::path& output, int sampleRate, std::int64_t bitRate) {
    AVFormatContext* context = nullptr;
    // The container is guessed from the output's extension; a name that tells FFmpeg nothing gets
    // MP4.
    if (avformat_alloc_output_context2(&context, nullptr, nullptr, output.c_str()) < 0 || context == nullptr)
      avformat_alloc_output_context2(&context, nullptr, "mp4", nullptr);
    if (context == nullptr) encodeFailed("AAC encoder unavailable: no MPEG-4 writer");
    out_.reset(context);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) encodeFailed("AAC encoder unavailable: no AAC encoder");
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) encodeFailed("Could not allocate AAC encode buffer");
    // FFmpeg's AAC encoder takes planar floats. With one channel the single plane has the layout
    // of the input span, so write() can copy it as it is.
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = sampleRate;
    av_channel_layout_default(&codec_->ch_layout, 1);
    codec_->bit_rate = bitRate;
    // One tick is one sample, which lets write() use its running sample count as the timestamp.
    codec_->time_base = AVRational{1, sampleRate};
    codec_->thread_count = 1;
    // Containers such as MP4 keep the codec's setup data in their header. The flag must be set
    // before the encoder opens, since that is when the data is produced.
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int opened = avcodec_open2(codec_.get(), codec, nullptr); opened < 0)
      encodeFailed("AAC encoder unavailable: " + ffmpeg::errorText(opened));
    stream_ = avformat_new_stream(out_.get(), nullptr);
    if (stream_ == nullptr || avcodec_parameters_from_context(stream_->codecpar, codec_.get()) < 0)
      encodeFailed("AAC encoder unavailable: the stream could not be set up");
    // Only a request: writing the header may choose another time base, which is why send()
    // rescales each packet.
    stream_->time_base = codec_->time_base;

    AVDictionary* io = nullptr;
    av_dict_set(&io, "protocol_whitelist", "file", 0);
    // The explicit prefix keeps a path with a colon in it from being read as another protocol, and
    // the whitelist admits files alone.
    const std::string url = "file:" + output.string();
    const int opened = avio_open2(&out_->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &io);
    av_dict_free(&io);
    if (opened < 0) encodeFailed("AAC encoder unavailable: " + ffmpeg::errorText(opened));
    if (const int written = avformat_write_header(out_.get(), nullptr); written < 0)
      encodeFailed("AAC encode failed: " + ffmpeg::errorText(written));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) encodeFailed("Could not allocate AAC encode buffer");
  }

  ~AACWriter() {
    // avio_closep clears the pointer, so after finish() there is nothing to close; this covers the
    // case where write() or finish() threw.
    if (out_ && out_->pb) avio_closep(&out_->pb);
  }

  void write(std::span<const float> samples) {
    // 2500 samples with a frame size of 1024 become frames of 1024, 1024 and 452. An encoder that
    // states no frame size gets 1024.
    const std::size_t frameSize = codec_->frame_size > 0 ? static_cast<std::size_t>(codec_->frame_size) : 1024;
    for (std::size_t at = 0; at < samples.size(); at += frameSize) {
      const std::size_t count = std::min(frameSize, samples.size() - at);
      // The encoder may still hold the previous buffer, so each round drops this frame's reference
      // and allocates a new one.
      av_frame_unref(frame_.get());
      frame_->nb_samples = static_cast<int>(count);
      frame_->format = codec_->sample_fmt;
      frame_->sample_rate = codec_->sample_rate;
      av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
      if (av_frame_get_buffer(frame_.get(), 0) < 0) encodeFailed("Could not allocate AAC encode buffer");
      std::memcpy(frame_->data[0], samples.data() + at, count * sizeof(float));
      frame_->pts = pts_;
      // Continues across calls, so the frames of a second write() follow those of the first
      // without a gap.
      pts_ += static_cast<std::int64_t>(count);
      send(frame_.get());
    }
  }

  void finish() {
    // A null frame makes the encoder give out its delayed packets, which must be in the file
    // before the trailer.
    send(nullptr);
    if (const int written = av_write_trailer(out_.get()); written < 0)
      encodeFailed("AAC encode failed: " + ffmpeg::errorText(written));
    // Closed here and not left to the destructor, so that an error while writing the last buffered
    // bytes is reported.
    if (const int closed = avio_closep(&out_->pb); closed < 0) encodeFailed("AAC encode failed: " + ffmpeg::errorText(closed));
  }

 private:
  void send(AVFrame* frame) {
    if (const int sent = avcodec_send_frame(codec_.get(), frame); sent < 0)
      encodeFailed("AAC encode failed: " + ffmpeg::errorText(sent));
    // Reads until the encoder wants more input, so the next avcodec_send_frame finds room. One
    // frame may yield no packet or several.
    for (;;) {
      const int received = avcodec_receive_packet(codec_.get(), packet_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) encodeFailed("AAC encode failed: " + ffmpeg::errorText(received));
      av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      // This call takes over the packet's data and leaves the packet blank, so it can be reused
      // without an unref.
      if (const int written = av_interleaved_write_frame(out_.get(), packet_.get()); written < 0)
        encodeFailed("AAC encode failed: " + ffmpeg::errorText(written));
    }
  }

  struct OutputCloser {
    // Frees the context and its streams but not the open file, which finish() or the destructor
    // closes.
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
  };
  std::unique_ptr<AVFormatContext, OutputCloser> out_;
  ffmpeg::CodecPtr codec_;
  ffmpeg::FramePtr frame_;
  ffmpeg::PacketPtr packet_;
  // Belongs to out_ and must not be freed separately.
  AVStream* stream_ = nullptr;
  std::int64_t pts_ = 0;
};

}  // namespace

std::int64_t encodeMonoAAC(std::span<const float> samples, int sampleRate, std::int64_t bitRate,
                           const std::filesystem::path& output) {
  ffmpeg::quietLog();
  // The rate becomes the denominator of the time base, so it must be at least 1.
  if (sampleRate < 1) encodeFailed("Could not build PCM format for AAC encode");
  // The output exists 0600 before a byte is written; FFmpeg then writes into it.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_EXCL makes an existing file or link an error, so the caller has to pass a path that is not
  // there yet.
  if (fd < 0) encodeFailed(std::string("AAC encoder unavailable: ") + std::strerror(errno));
  ::close(fd);
  {
    // The block ends the writer's life before the size is read, when all bytes have been handed to
    // the file.
    AACWriter writer(output, sampleRate, bitRate);
    writer.write(samples);
    writer.finish();
  }
  struct stat info {};
  if (::stat(output.c_str(), &info) != 0 || info.st_size < 1) encodeFailed("AAC encode produced an empty file");
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace tolvane::media
