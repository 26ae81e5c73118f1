// The writer behind assemble(): one output context, its streams set up from
// the first clip, then each clip read once from its key frame before the
// range. Copied packets get their timestamps moved onto the timeline;
// re-encoded frames are scaled (libswscale), audio resampled
// (libswresample) and queued in whole encoder frames.
#include "platform/media/media_assembly.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

#include "platform/media/ffmpeg_support.h"
#include "platform/media/hardware_encoder.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace tolvane::media {
namespace {

using Kind = MediaError::Kind;
// Slack in seconds for range tests, so rounding in a timestamp does not move a frame across a
// boundary. With an end of 2.0, a frame at 1.9999995 already counts as past it.
constexpr double kTimeEpsilon = 1e-6;
constexpr int kAudioRate = 44'100;
constexpr std::int64_t kAudioBitRate = 128'000;
// Ticks fine enough for common frame rates: a frame lasts 3000 ticks at 30 fps and 3003 at
// 30000/1001.
constexpr AVRational kVideoTimeBase{1, 90'000};

[[noreturn]] void fail(Kind kind, const std::string& description) { throw MediaError(kind, description); }

struct ResampleCloser {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
struct FifoCloser {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
// Closes the file when a failure left it open. After a normal end, finish() has closed it already
// and avio_closep has set pb to null, so it is not closed twice.
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c->pb != nullptr) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

// Maps our container names to FFmpeg's muxer names; m4a is written by the muxer called "ipod". An
// unknown name throws, so the format is never guessed from the file name.
const char* muxerName(const std::string& container) {
  if (container == "mov") return "mov";
  if (container == "mp4") return "mp4";
  if (container == "m4a") return "ipod";
  fail(Kind::failed, "Unknown container " + container);
}

// FFmpeg polls this during blocking I/O and gives up the operation when it returns 1. The opaque
// pointer must be the Watch that openOutput stores, since the cast is unchecked.
int interrupted(void* opaque) { return static_cast<ffmpeg::Watch*>(opaque)->stop() ? 1 : 0; }

// Time of the first sample of a stream, so ranges count from the file's start.
double streamStart(const AVStream& stream) {
  // A file whose first sample is stamped 1.4 s has its second 2 at timestamp 3.4. A stream that
  // states no start counts from zero.
  return stream.start_time == AV_NOPTS_VALUE ? 0.0 : ffmpeg::seconds(stream.start_time, stream.time_base);
}

// An unknown duration becomes infinity, so taking the minimum with a segment's end leaves that end
// unchanged.
double statedEnd(const ffmpeg::CheckedInput& input) {
  return std::isfinite(input.info.durationSeconds) ? input.info.durationSeconds : std::numeric_limits<double>::infinity();
}

// Good for one run(): the cursor, the sample counters and the last timestamps carry over from clip
// to clip and are not reset. Options, limits and watch are held by reference and must outlive the
// object.
class Assembler {
 public:
  Assembler(const AssemblyOptions& options, const MediaLimits& limits, ffmpeg::Watch& watch)
      : options_(options), limits_(limits), watch_(watch) {}

  // Opens and checks each clip before the output is set up, so a missing track fails before a
  // header is written.
  AssemblyResult run(const std::vector<Segment>& segments, const std::filesystem::path& output) {
    std::vector<ffmpeg::CheckedInput> inputs;
    for (const Segment& segment : segments) {
      inputs.push_back(ffmpeg::openChecked(segment.file, limits_, watch_));
      if (options_.withVideo && inputs.back().videoStream < 0) fail(Kind::noVideoTrack, "A clip has no video track");
      if (!options_.withVideo && inputs.back().audioStream < 0) fail(Kind::unreadable, "The file has no audio track");
    }
    if (inputs.empty()) fail(Kind::unreadable, "No media to write");
    // Points into inputs, so it is chosen only after the vector has stopped growing; a later
    // push_back could move the elements.
    const ffmpeg::CheckedInput* firstAudio = nullptr;
    if (options_.withAudio)
      for (const auto& input : inputs)
        if (input.audioStream >= 0) {
          firstAudio = &input;
          break;
        }
    // Copying needs the same audio in every clip; a clip without it cannot
    // leave silence without an encoder.
    if (!options_.encode && firstAudio != nullptr && options_.withVideo)
      for (const auto& input : inputs)
        if (input.audioStream < 0) firstAudio = nullptr;

    openOutput(output, inputs.front(), firstAudio);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (options_.encode) encodeSegment(inputs[i], segments[i]);
      else copySegment(inputs[i], segments[i], inputs.front());
      if (i > 0) inputs[i].format.reset();  // the first one describes the output to the end
    }
    finish();
    // The length is where the timeline cursor ended, not a duration read back from the written
    // file.
    result_.seconds = cursor_;
    result_.hasAudio = audioOut_ != nullptr;
    return result_;
  }

 private:
  // ---- output ----------------------------------------------------------------

  void openOutput(const std::filesystem::path& output, const ffmpeg::CheckedInput& first,
                  const ffmpeg::CheckedInput* firstAudio) {
    AVFormatContext* context = nullptr;
    if (avformat_alloc_output_context2(&context, nullptr, muxerName(options_.container), nullptr) < 0 || context == nullptr)
      fail(Kind::failed, "The output container could not be set up");
    out_.reset(context);
    // Set before the file is opened, because avio_open2 below is handed the address of this
    // callback.
    out_->interrupt_callback.callback = interrupted;
    out_->interrupt_callback.opaque = &watch_;

    // Streams have to exist before the header is written. Encoders open here too, so an
    // unavailable one is reported before FFmpeg opens the file.
    if (options_.withVideo) addVideo(first);
    if (firstAudio != nullptr) addAudio(*firstAudio);

    AVDictionary* io = nullptr;
    // Together with the "file:" prefix this keeps FFmpeg from reading a path that contains a colon
    // as another protocol.
    av_dict_set(&io, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + output.string();
    const int opened = avio_open2(&out_->pb, url.c_str(), AVIO_FLAG_WRITE, &out_->interrupt_callback, &io);
    av_dict_free(&io);
    if (opened < 0) fail(Kind::failed, "The output file could not be opened: " + ffmpeg::errorText(opened));
    // Moving the index ahead of the samples reopens the output by its name.
    out_->url = av_strdup(url.c_str());
    // The reopening is held to the same protocol. Both strings are av_strdup copies because the
    // context frees them itself.
    out_->protocol_whitelist = av_strdup("file");
    AVDictionary* muxing = nullptr;
    if (options_.optimiseForNetwork) av_dict_set(&muxing, "movflags", "+faststart", 0);
    // The muxer may change the streams' time bases here. That is why place() and drainEncoder()
    // read time_base from the stream for each packet instead of keeping an earlier value.
    const int written = avformat_write_header(out_.get(), &muxing);
    av_dict_free(&muxing);
    if (written < 0) fail(Kind::failed, "The output could not be started: " + ffmpeg::errorText(written));
  }

  // Adds the video track in one of two ways: copying takes over the source's codec parameters,
  // while encoding opens a hardware encoder or else a software one and takes the parameters from
  // that.
  void addVideo(const ffmpeg::CheckedInput& first) {
    const AVStream& source = *first.format->streams[first.videoStream];
    videoOut_ = avformat_new_stream(out_.get(), nullptr);
    if (videoOut_ == nullptr) fail(Kind::failed, "The output video track could not be added");
    result_.rotationDegrees = first.info.video->rotationDegrees;
    result_.width = first.info.video->displayWidth();
    result_.height = first.info.video->displayHeight();
    std::size_t size = 0;
    // Neither copying nor re-encoding turns the pixels, so the display matrix has to go along in
    // both cases; without it a rotated clip would play unrotated.
    if (const std::uint8_t* matrix = av_stream_get_side_data(&source, AV_PKT_DATA_DISPLAYMATRIX, &size)) {
      if (std::uint8_t* copy = av_stream_new_side_data(videoOut_, AV_PKT_DATA_DISPLAYMATRIX, size))
        std::memcpy(copy, matrix, size);
    }
    if (!options_.encode) {
      if (avcodec_parameters_copy(videoOut_->codecpar, source.codecpar) < 0) fail(Kind::failed, "The video track could not be copied");
      // The tag belongs to the source's container. Zero lets the output muxer pick its own, where
      // a foreign tag could make it refuse the header.
      videoOut_->codecpar->codec_tag = 0;
      videoOut_->time_base = source.time_base;
      return;
    }
    // 4:2:0 and 4:2:2 encoders take even sizes only.
    const int width = std::max(2, source.codecpar->width & ~1);
    // Clearing the lowest bit rounds down, so 1081 becomes 1080. A height of 1 would become 0,
    // which max raises to 2.
    const int height = std::max(2, source.codecpar->height & ~1);
    // Falls back to the stream's base rate when no average is known. If that is unusable as well,
    // configure takes the caller's hint.
    const AVRational rate = source.avg_frame_rate.num > 0 ? source.avg_frame_rate : source.r_frame_rate;
    // Shared by the hardware and software paths so that both get the same settings. It has to run
    // before the encoder opens.
    const auto configure = [&](AVCodecContext& enc) {
      enc.time_base = kVideoTimeBase;
      enc.framerate = rate.num > 0 && rate.den > 0 ? rate : av_d2q(options_.encode->frameRateHint, 1000);
      enc.sample_aspect_ratio = source.codecpar->sample_aspect_ratio;
      if (options_.encode->bitRate > 0) enc.bit_rate = options_.encode->bitRate;
      // Containers with this flag keep the codec's setup data in their header instead of in the
      // packets. The encoder has to know before it opens.
      if (out_->oformat->flags & AVFMT_GLOBALHEADER) enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    };
    // Hardware is tried only when a device folder is given and a VA-API encoder exists for the
    // codec. If no device or encoder opens, videoEnc_ stays null and the software path below takes
    // over.
    if (!options_.encode->hardwareDevices.empty() && !hardware::encoderName(options_.encode->codec).empty()) {
      const hardware::Device device = hardware::openDevice(options_.encode->hardwareDevices);
      hardware::Encoder encoder = hardware::openEncoder(options_.encode->codec, device, width, height, configure);
      if (encoder.context) {
        videoEnc_ = std::move(encoder.context);
        // A non-null surfaces_ is what later tells encodeVideo to upload its frames.
        surfaces_ = std::move(encoder.frames);
        result_.videoEncoder = hardware::encoderName(options_.encode->codec);
      }
    }
    if (!videoEnc_) openSoftwareEncoder(width, height, configure);
    // Done after opening, since the encoder's extradata exists only from then on.
    if (avcodec_parameters_from_context(videoOut_->codecpar, videoEnc_.get()) < 0) fail(Kind::failed, "The video track could not be set up");
    videoOut_->time_base = videoEnc_->time_base;
    videoOut_->avg_frame_rate = videoEnc_->framerate;
  }

  // The last resort for video, so failures throw here instead of returning an empty encoder. It
  // fixes size and pixel format first, then lets configure add the shared settings, then opens.
  template <class Configure>
  void openSoftwareEncoder(int width, int height, const Configure& configure) {
    const std::string name = videoEncoderName(options_.encode->codec);
    const AVCodec* codec = name.empty() ? nullptr : avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr) fail(Kind::encoderUnavailable, "No encoder for " + options_.encode->codec + " is available");
    videoEnc_.reset(avcodec_alloc_context3(codec));
    if (!videoEnc_) fail(Kind::failed, "The video encoder could not be set up");
    // Prefers 4:2:0 when the encoder lists it and otherwise keeps the first format listed.
    // prores_ks has no 4:2:0, so it takes that first entry.
    AVPixelFormat format = codec->pix_fmts != nullptr ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
    for (const AVPixelFormat* f = codec->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; ++f)
      if (*f == AV_PIX_FMT_YUV420P) format = *f;
    videoEnc_->width = width;
    videoEnc_->height = height;
    videoEnc_->pix_fmt = format;
    configure(*videoEnc_);
    videoEnc_->thread_count = 0;  // as many as the encoder finds useful, as the ffmpeg command does
    AVDictionary* settings = nullptr;
    // x265 prints through its own logger rather than FFmpeg's, so it has to be silenced with its
    // own parameter.
    if (name == "libx265") av_dict_set(&settings, "x265-params", "log-level=none", 0);
    if (name == "prores_ks") av_dict_set(&settings, "profile", "standard", 0);  // ProRes 422
    const int opened = avcodec_open2(videoEnc_.get(), codec, &settings);
    // avcodec_open2 leaves the options it did not use in the dictionary, which still has to be
    // freed, whether opening worked or not.
    av_dict_free(&settings);
    if (opened < 0) fail(Kind::encoderUnavailable, "The " + options_.encode->codec + " encoder could not be opened");
    result_.videoEncoder = name;
  }

  // Copying takes the source's parameters. Encoding fixes one AAC format for the whole output, to
  // which queueAudio converts the audio of each clip.
  void addAudio(const ffmpeg::CheckedInput& input) {
    const AVStream& source = *input.format->streams[input.audioStream];
    audioOut_ = avformat_new_stream(out_.get(), nullptr);
    if (audioOut_ == nullptr) fail(Kind::failed, "The output audio track could not be added");
    if (!options_.encode) {
      if (avcodec_parameters_copy(audioOut_->codecpar, source.codecpar) < 0) fail(Kind::failed, "The audio track could not be copied");
      audioOut_->codecpar->codec_tag = 0;
      audioOut_->time_base = source.time_base;
      return;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) fail(Kind::encoderUnavailable, "No AAC encoder is available");
    audioEnc_.reset(avcodec_alloc_context3(codec));
    if (!audioEnc_) fail(Kind::failed, "The audio encoder could not be set up");
    // Surround is mixed down to stereo and mono stays mono: 6 channels give 2, 1 gives 1, and an
    // unstated 0 gives 1. The first clip with audio decides for the whole output.
    const int channels = std::clamp(source.codecpar->ch_layout.nb_channels, 1, 2);
    av_channel_layout_default(&audioEnc_->ch_layout, channels);
    audioEnc_->sample_rate = kAudioRate;
    // The resampler, the queue and the float zeros in padAudioTo rely on this same planar float
    // format; change them together.
    audioEnc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audioEnc_->bit_rate = kAudioBitRate;
    // One tick is one sample, which lets flushAudio use its running sample count directly as the
    // timestamp.
    audioEnc_->time_base = AVRational{1, kAudioRate};
    if (out_->oformat->flags & AVFMT_GLOBALHEADER) audioEnc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(audioEnc_.get(), codec, nullptr) < 0) fail(Kind::encoderUnavailable, "The AAC encoder could not be opened");
    if (avcodec_parameters_from_context(audioOut_->codecpar, audioEnc_.get()) < 0) fail(Kind::failed, "The audio track could not be set up");
    audioOut_->time_base = audioEnc_->time_base;
    // Room for one second to begin with; the queue grows by itself when more is written.
    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, kAudioRate));
    if (!fifo_) fail(Kind::failed, "The audio queue could not be allocated");
  }

  // Both copied and encoded packets pass through here. The muxer takes over the packet's data and
  // leaves it blank, so callers must read what they need before the call; unreferencing it
  // afterwards does no harm.
  void write(AVPacket& packet, AVStream* stream) {
    watch_.check([&] { ffmpeg::timedOut(watch_, "Writing the media"); });
    packet.stream_index = stream->index;
    if (stream == videoOut_) ++result_.videoFrames;
    const int written = av_interleaved_write_frame(out_.get(), &packet);
    if (written < 0) {
      // A write cut short by the interrupt callback also comes back as an error, so the watch is
      // asked first and its reason wins over the generic failure.
      watch_.check([&] { ffmpeg::timedOut(watch_, "Writing the media"); });
      fail(Kind::failed, "The output could not be written: " + ffmpeg::errorText(written));
    }
    watch_.progressed();
  }

  // The order matters: the audio remainder must reach its encoder before the null frame that ends
  // it, and both encoders must be empty before the trailer. When copying, both are null and only
  // the trailer and the close remain.
  void finish() {
    if (videoEnc_) drainEncoder(*videoEnc_, videoOut_, nullptr);
    if (audioEnc_) {
      flushAudio(true);
      drainEncoder(*audioEnc_, audioOut_, nullptr);
    }
    if (const int done = av_write_trailer(out_.get()); done < 0) fail(Kind::failed, "The output could not be finished: " + ffmpeg::errorText(done));
    // Closed here and not left to OutputCloser, because an error in writing the last buffered
    // bytes shows up only now.
    if (const int closed = avio_closep(&out_->pb); closed < 0) fail(Kind::failed, "The output could not be closed");
  }

  // ---- copying -----------------------------------------------------------------

  void checkCompatible(const AVCodecParameters& a, const AVCodecParameters& b, const char* what) {
    // The output has a single codec header, taken from the first clip. Packets made with other
    // extradata would be decoded with the wrong settings, so those bytes must match exactly. Audio
    // and video share this test; the fields of the other kind are simply equal.
    const bool same = a.codec_id == b.codec_id && a.width == b.width && a.height == b.height &&
                      a.ch_layout.nb_channels == b.ch_layout.nb_channels && a.sample_rate == b.sample_rate &&
                      a.extradata_size == b.extradata_size &&
                      (a.extradata_size == 0 || std::memcmp(a.extradata, b.extradata, static_cast<std::size_t>(a.extradata_size)) == 0);
    if (!same)
      fail(Kind::incompatible, std::string("The clips' ") + what +
                                   " differ in codec, size or settings; they can only be joined by re-encoding");
  }

  // Moves packets without decoding, so the range can begin only at a key frame. With key frames at
  // 4 and 6, a range from 5 to 8 is copied from 4: base becomes 4 and the cursor advances by about
  // 4 seconds, not 3.
  void copySegment(ffmpeg::CheckedInput& input, const Segment& segment, const ffmpeg::CheckedInput& first) {
    AVFormatContext& format = *input.format;
    const int video = options_.withVideo ? input.videoStream : -1;
    const int audio = audioOut_ != nullptr ? input.audioStream : -1;
    if (video >= 0) checkCompatible(*first.format->streams[first.videoStream]->codecpar, *format.streams[video]->codecpar, "videos");
    if (audio >= 0 && &input != &first && first.audioStream >= 0)
      checkCompatible(*first.format->streams[first.audioStream]->codecpar, *format.streams[audio]->codecpar, "audio tracks");
    // Tells the demuxer to drop the packets of unused streams, so the loop below sees just the
    // chosen ones.
    for (unsigned i = 0; i < format.nb_streams; ++i)
      if (static_cast<int>(i) != video && static_cast<int>(i) != audio) format.streams[i]->discard = AVDISCARD_ALL;

    // The lead stream sets where the range begins and how far the timeline advances. It is the
    // video when there is one, otherwise the audio.
    const int lead = video >= 0 ? video : audio;
    const AVStream& leadStream = *format.streams[lead];
    const double origin = streamStart(leadStream);
    const double end = std::min(segment.endSeconds.value_or(std::numeric_limits<double>::infinity()), statedEnd(input));
    seek(format, lead, origin + segment.startSeconds);

    // The range starts at the lead stream's first key frame; audio read before
    // it is known waits.
    double base = std::numeric_limits<double>::quiet_NaN();
    double reached = 0;  // timeline seconds past the base the range filled
    std::deque<AVPacket*> waiting;
    // Without a separate audio stream there is nothing more to wait for; starting at false would
    // make the loop read on to the end of the file.
    bool leadDone = false, audioDone = audio < 0 || audio == lead;
    ffmpeg::PacketPtr packet(av_packet_alloc());
    // Moves one packet onto the timeline and writes it, or returns false when it lies outside the
    // range. Both streams are measured from the lead's origin, which keeps their offset to each
    // other.
    const auto place = [&](AVPacket& p, const AVStream& in, AVStream* target) {
      const double t = ffmpeg::seconds(p.pts, in.time_base) - origin;
      if (std::isnan(t) || t < base - kTimeEpsilon || t >= end - kTimeEpsilon) return false;
      // The distance from the source's clock to the timeline, in output ticks. With the cursor at
      // 10, base 4, origin 0 and a 1/90000 time base it is 540000, so the key frame at 360000
      // lands on 900000, which is 10 s.
      const std::int64_t shift = std::llround((cursor_ - base - origin) / av_q2d(target->time_base));
      av_packet_rescale_ts(&p, in.time_base, target->time_base);
      p.pts += shift;
      if (p.dts != AV_NOPTS_VALUE) p.dts += shift;
      std::int64_t& last = target == videoOut_ ? lastVideoDts_ : lastAudioDts_;
      if (p.dts != AV_NOPTS_VALUE) {
        // Muxers need rising decode times, but at a join the next clip may decode from before its
        // first shown frame. If the last was 900 and 897 arrives, it becomes 901; a presentation
        // time of 900 is then raised to 901 too, as it may not precede decoding.
        if (last != AV_NOPTS_VALUE && p.dts <= last) p.dts = last + 1;
        if (p.pts < p.dts) p.pts = p.dts;
        last = p.dts;
      }
      // The duration is already in the target's time base after the rescale above, while t was
      // taken before it. This has to precede write, which empties the packet.
      const double finish = t + std::max(0.0, ffmpeg::seconds(p.duration, target->time_base)) - base;
      // Only the lead counts, so audio that runs a little past the last video frame does not push
      // the next clip back.
      if (&in == &leadStream || lead == audio) reached = std::max(reached, finish);
      write(p, target);
      return true;
    };
    while (!(leadDone && audioDone)) {
      const int read = av_read_frame(&format, packet.get());
      if (read < 0) {
        watch_.check([&] { ffmpeg::timedOut(watch_, "Reading the clip"); });
        if (read != AVERROR_EOF) fail(Kind::unreadable, "A clip could not be read: " + ffmpeg::errorText(read));
        break;
      }
      const AVStream& in = *format.streams[packet->stream_index];
      if (packet->stream_index == lead) {
        const double t = ffmpeg::seconds(packet->pts, in.time_base) - origin;
        if (std::isnan(base)) {
          // A copied stream cannot be decoded from the middle of a group, so lead packets are
          // dropped until a key frame with a usable time arrives.
          if ((packet->flags & AV_PKT_FLAG_KEY) == 0 || std::isnan(t)) {
            av_packet_unref(packet.get());
            continue;
          }
          base = t;
          for (AVPacket* held : waiting) {
            place(*held, *format.streams[audio], audioOut_);
            av_packet_free(&held);
          }
          // The packets are freed but the queue still holds their old pointers; clearing it keeps
          // the cleanup after the loop from freeing them again.
          waiting.clear();
        }
        // Packets arrive in decode order. With an end of 2.0, a frame shown at 2.1 but decoded at
        // 1.9 may be followed by one shown at 1.95, so reading stops only once the decode time has
        // passed the end as well.
        const double decodeTime = ffmpeg::seconds(packet->dts == AV_NOPTS_VALUE ? packet->pts : packet->dts, in.time_base) - origin;
        if (decodeTime >= end - kTimeEpsilon && t >= end - kTimeEpsilon) leadDone = true;
        else place(*packet, in, lead == video ? videoOut_ : audioOut_);
      } else if (packet->stream_index == audio) {
        if (std::isnan(base)) {
          // A clone is needed because the loop releases its packet before the next read.
          waiting.push_back(av_packet_clone(packet.get()));
        } else {
          const double t = ffmpeg::seconds(packet->pts, in.time_base) - origin;
          // Audio is not reordered, so its presentation time alone tells that the range is over.
          if (t >= end - kTimeEpsilon) audioDone = true;
          else place(*packet, in, audioOut_);
        }
      }
      av_packet_unref(packet.get());
    }
    for (AVPacket* held : waiting) av_packet_free(&held);
    if (std::isnan(base)) fail(Kind::unreadable, "A clip has no frame to start its range from");
    // Advances by what was really copied, including the lead-in from the key frame, so the next
    // clip joins without a gap or overlap.
    cursor_ += reached;
  }

  // Lands on a key frame at or before the time asked for. Rounding down keeps the target from
  // slipping past it: 2.0004 s in milliseconds gives 2000. If that seek fails, timestamp 0 is
  // tried.
  static void seek(AVFormatContext& format, int stream, double seconds) {
    const AVStream& s = *format.streams[stream];
    const auto ts = static_cast<std::int64_t>(std::floor(std::max(0.0, seconds) / av_q2d(s.time_base)));
    if (av_seek_frame(&format, stream, ts, AVSEEK_FLAG_BACKWARD) < 0) av_seek_frame(&format, stream, 0, AVSEEK_FLAG_BACKWARD);
  }

  // ---- re-encoding -------------------------------------------------------------

  static ffmpeg::CodecPtr openDecoder(const AVStream& stream) {
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) fail(Kind::unreadable, std::string("A clip's ") + avcodec_get_name(stream.codecpar->codec_id) + " cannot be decoded");
    ffmpeg::CodecPtr context(avcodec_alloc_context3(codec));
    if (context) context->thread_count = 0;
    if (!context || avcodec_parameters_to_context(context.get(), stream.codecpar) < 0 ||
        avcodec_open2(context.get(), codec, nullptr) < 0)
      fail(Kind::unreadable, "A clip's decoder could not be opened");
    context->pkt_timebase = stream.time_base;
    return context;
  }

  // Decodes from the key frame before the range and drops frames outside it, so unlike copySegment
  // it starts at the time asked for. With start 5 and the cursor at 10, frames from 4 to 5 are
  // decoded but not used, and the one at 5.5 goes to 10.5. It relies on the video encoder that
  // addVideo opened.
  void encodeSegment(ffmpeg::CheckedInput& input, const Segment& segment) {
    AVFormatContext& format = *input.format;
    const int video = input.videoStream;
    const int audio = audioEnc_ ? input.audioStream : -1;
    for (unsigned i = 0; i < format.nb_streams; ++i)
      if (static_cast<int>(i) != video && static_cast<int>(i) != audio) format.streams[i]->discard = AVDISCARD_ALL;
    const AVStream& videoIn = *format.streams[video];
    const double origin = streamStart(videoIn);
    const double start = segment.startSeconds;
    const double end = std::min(segment.endSeconds.value_or(std::numeric_limits<double>::infinity()), statedEnd(input));
    ffmpeg::CodecPtr videoDec = openDecoder(videoIn);
    ffmpeg::CodecPtr audioDec = audio >= 0 ? openDecoder(*format.streams[audio]) : nullptr;
    // Clips may differ in audio format, so queueAudio builds a new resampler from this clip's
    // first decoded frame.
    resampler_.reset();
    seek(format, video, origin + start);

    double lastFrameEnd = 0;
    ffmpeg::PacketPtr packet(av_packet_alloc());
    ffmpeg::FramePtr frame(av_frame_alloc());
    // Stands in for a frame's length when the decoder gives none; 1/25 s at 25 fps, for example.
    const double frameStep = videoEnc_->framerate.num > 0 ? av_q2d(av_inv_q(videoEnc_->framerate)) : 1.0 / 30;
    const auto onVideo = [&](AVFrame& f) {
      // Checked on each decoded frame, since the size can change in the middle of a stream.
      ffmpeg::checkFrameSize(f, limits_);
      const double t = ffmpeg::seconds(f.best_effort_timestamp, videoIn.time_base) - origin;
      if (std::isnan(t) || t < start - kTimeEpsilon || t >= end - kTimeEpsilon) return;
      const double frameLength = f.pkt_duration > 0 ? ffmpeg::seconds(f.pkt_duration, videoIn.time_base) : frameStep;
      // How far the video reaches into the range. It becomes the clip's length when no end is
      // known.
      lastFrameEnd = std::max(lastFrameEnd, t - start + frameLength);
      encodeVideo(f, cursor_ + t - start);
    };
    const auto onAudio = [&](AVFrame& f) {
      const AVStream& in = *format.streams[audio];
      const double t = ffmpeg::seconds(f.best_effort_timestamp, in.time_base) - ffmpeg::seconds(in.start_time == AV_NOPTS_VALUE ? 0 : in.start_time, in.time_base);
      if (std::isnan(t)) return;
      queueAudio(f, t, start, end);
    };
    // Hands over frames until the decoder has none ready; a decoding error ends the pass in the
    // same way. The frame is reused, so a callback must not hold on to it.
    const auto drain = [&](AVCodecContext& decoder, const std::function<void(AVFrame&)>& use) {
      for (;;) {
        const int received = avcodec_receive_frame(&decoder, frame.get());
        if (received < 0) return;
        use(*frame);
        av_frame_unref(frame.get());
      }
    };
    bool videoPast = false;
    for (;;) {
      // Frames before the range are decoded without anything being written, so write's own check
      // would not be reached during that stretch.
      watch_.check([&] { ffmpeg::timedOut(watch_, "Encoding the video"); });
      const int read = av_read_frame(&format, packet.get());
      if (read < 0) {
        if (read != AVERROR_EOF) {
          watch_.check([&] { ffmpeg::timedOut(watch_, "Reading the video"); });
          fail(Kind::unreadable, "A clip could not be read: " + ffmpeg::errorText(read));
        }
        break;
      }
      if (packet->stream_index == video) {
        const double decodeTime = ffmpeg::seconds(packet->dts, videoIn.time_base) - origin;
        // Reads one second beyond the end to let reordered frames and audio stored behind the
        // video arrive; an end of 8 stops at decode time 9. Packets without a decode time never
        // trigger this, and onVideo still drops what is too late.
        if (!std::isnan(decodeTime) && decodeTime >= end + 1.0) videoPast = true;
        avcodec_send_packet(videoDec.get(), packet.get());
        drain(*videoDec, onVideo);
      } else if (packet->stream_index == audio) {
        avcodec_send_packet(audioDec.get(), packet.get());
        drain(*audioDec, onAudio);
      }
      av_packet_unref(packet.get());
      if (videoPast) break;
    }
    // A null packet makes the decoder release the frames it holds back for reordering; without it
    // the last ones of the clip would be lost.
    avcodec_send_packet(videoDec.get(), nullptr);
    drain(*videoDec, onVideo);
    if (audioDec) {
      avcodec_send_packet(audioDec.get(), nullptr);
      drain(*audioDec, onAudio);
    }
    // With a known end, a range from 5 to 8 takes 3 seconds even if its last frame ends sooner.
    // Otherwise the video's own end decides.
    const double length = std::isfinite(end) ? end - start : lastFrameEnd;
    cursor_ += std::max(0.0, std::min(length, std::max(lastFrameEnd, length)));
    // Fills up with silence where the clip has no audio or its audio ends early, so the next
    // clip's sound starts together with its picture.
    if (audioEnc_) padAudioTo(cursor_);
  }

  // Converts one decoded frame to the encoder's size and format, stamps it with its timeline
  // position and sends it on.
  void encodeVideo(AVFrame& source, double timelineSeconds) {
    AVCodecContext& enc = *videoEnc_;
    // Surfaces are filled from NV12 in memory; software encoders take their own format.
    const AVPixelFormat target = surfaces_ ? AV_PIX_FMT_NV12 : enc.pix_fmt;
    // The scaler is kept between frames and rebuilt when size or format changes, which can happen
    // at a new clip or within one.
    if (!scaler_ || scaledFrom_ != std::tuple(source.width, source.height, source.format)) {
      // Each frame is fitted to the size taken from the first clip, without bars, so a clip of
      // another shape is stretched.
      scaler_.reset(sws_getContext(source.width, source.height, static_cast<AVPixelFormat>(source.format), enc.width,
                                   enc.height, target, SWS_BICUBIC, nullptr, nullptr, nullptr));
      if (!scaler_) fail(Kind::failed, "The video frames could not be converted");
      scaledFrom_ = std::tuple(source.width, source.height, source.format);
    }
    ffmpeg::FramePtr frame(av_frame_alloc());
    frame->format = target;
    frame->width = enc.width;
    frame->height = enc.height;
    if (!frame || av_frame_get_buffer(frame.get(), 0) < 0) fail(Kind::failed, "The video frame could not be allocated");
    sws_scale(scaler_.get(), source.data, source.linesize, 0, source.height, frame->data, frame->linesize);
    std::int64_t pts = std::llround(timelineSeconds / av_q2d(enc.time_base));
    // Encoders need rising timestamps, and rounding or a join can give the same tick twice: a
    // second 135000 becomes 135001.
    if (lastVideoPts_ != AV_NOPTS_VALUE && pts <= lastVideoPts_) pts = lastVideoPts_ + 1;
    lastVideoPts_ = pts;
    frame->pts = pts;
    if (!surfaces_) return drainEncoder(enc, videoOut_, frame.get());
    // A VA-API encoder takes surfaces only, so the NV12 frame is moved to one first.
    const ffmpeg::FramePtr surface = hardware::upload(*surfaces_, *frame);
    if (!surface) fail(Kind::failed, "The video frame could not be moved to the hardware encoder");
    drainEncoder(enc, videoOut_, surface.get());
  }

  // Sends one frame, or null to end the stream, then takes out the packets that are ready.
  // Emptying the encoder on each call is what leaves it room to accept the next frame.
  void drainEncoder(AVCodecContext& enc, AVStream* stream, AVFrame* frame) {
    if (const int sent = avcodec_send_frame(&enc, frame); sent < 0 && sent != AVERROR_EOF)
      fail(Kind::failed, "The encoder refused a frame: " + ffmpeg::errorText(sent));
    ffmpeg::PacketPtr packet(av_packet_alloc());
    for (;;) {
      const int received = avcodec_receive_packet(&enc, packet.get());
      // Either the encoder wants more input before it can give a packet, or it has been ended and
      // is empty. Both are normal.
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) fail(Kind::failed, "The encoder failed: " + ffmpeg::errorText(received));
      av_packet_rescale_ts(packet.get(), enc.time_base, stream->time_base);
      write(*packet, stream);
      av_packet_unref(packet.get());
    }
  }

  // Decoded audio within [start, end) of the clip, resampled into the queue
  // at its place on the timeline.
  void queueAudio(AVFrame& f, double t, double start, double end) {
    // Created on the clip's first audio frame, because the decoded format is known for certain
    // only then.
    if (!resampler_) {
      SwrContext* context = nullptr;
      if (swr_alloc_set_opts2(&context, &audioEnc_->ch_layout, AV_SAMPLE_FMT_FLTP, kAudioRate, &f.ch_layout,
                              static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr) < 0 ||
          swr_init(context) < 0) {
        // Not yet owned by resampler_ at this point, so it has to be freed by hand before
        // throwing.
        swr_free(&context);
        fail(Kind::failed, "The audio could not be resampled");
      }
      resampler_.reset(context);
    }
    const double frameEnd = t + static_cast<double>(f.nb_samples) / f.sample_rate;
    if (frameEnd <= start || t >= end) return;
    // Cuts a frame that straddles the start. At 48000 Hz, a frame of 1024 samples at 4.99 with
    // start 5 loses its first 480, and 544 remain.
    const int skip = t < start ? static_cast<int>(std::llround((start - t) * f.sample_rate)) : 0;
    // Cuts at the end of the range too; rounding can leave nothing, which the next line handles.
    const int keep = std::min(f.nb_samples - skip, static_cast<int>(std::llround((end - std::max(t, start)) * f.sample_rate)));
    if (keep <= 0) return;
    // Where these samples belong: pad silence up to there first.
    padAudioTo(cursor_ + std::max(0.0, t - start) - static_cast<double>(swr_get_delay(resampler_.get(), kAudioRate)) / kAudioRate);
    // An upper bound that includes samples the resampler still holds, so the conversion has room
    // for its whole output.
    const int room = swr_get_out_samples(resampler_.get(), keep);
    std::vector<std::uint8_t*> planes(static_cast<std::size_t>(audioEnc_->ch_layout.nb_channels));
    if (av_samples_alloc(planes.data(), nullptr, audioEnc_->ch_layout.nb_channels, std::max(room, 1), AV_SAMPLE_FMT_FLTP, 0) < 0)
      fail(Kind::failed, "The audio buffer could not be allocated");
    const int bytesPerSample = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f.format));
    std::vector<const std::uint8_t*> input(static_cast<std::size_t>(f.ch_layout.nb_channels));
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f.format));
    // Planar audio has one buffer per channel, interleaved audio a single one. Skipping 480
    // samples of 16-bit stereo moves 960 bytes in each plane, or 1920 in the shared buffer.
    for (std::size_t c = 0; c < input.size(); ++c)
      input[c] = planar ? f.extended_data[c] + static_cast<std::size_t>(skip) * bytesPerSample
                        : f.extended_data[0] + static_cast<std::size_t>(skip) * bytesPerSample * f.ch_layout.nb_channels;
    const int made = swr_convert(resampler_.get(), planes.data(), room, input.data(), keep);
    if (made > 0) {
      av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(planes.data()), made);
      queuedSamples_ += made;
    }
    // The planes lie in one allocation that starts at the first, so freeing that releases the
    // rest. The queue has its own copy by now.
    av_freep(&planes[0]);
    flushAudio(false);
  }

  // Brings the queue up to a timeline position with silence. At 10 s the target is 441000 samples;
  // with 440000 queued so far, 1000 zeros are added. If the audio is already there or ahead,
  // nothing happens and nothing is cut.
  void padAudioTo(double timelineSeconds) {
    const auto target = static_cast<std::int64_t>(std::llround(timelineSeconds * kAudioRate));
    std::int64_t missing = target - queuedSamples_;
    if (missing <= 0) return;
    const int channels = audioEnc_->ch_layout.nb_channels;
    std::vector<float> zeros(4096, 0.0f);
    // The channels share one block of zeros, which works because the queue only reads from it.
    std::vector<void*> planes(static_cast<std::size_t>(channels), zeros.data());
    while (missing > 0) {
      const int n = static_cast<int>(std::min<std::int64_t>(missing, 4096));
      av_audio_fifo_write(fifo_.get(), planes.data(), n);
      queuedSamples_ += n;
      missing -= n;
    }
    flushAudio(false);
  }

  // Whole encoder frames from the queue; at the end the remainder too.
  void flushAudio(bool last) {
    AVCodecContext& enc = *audioEnc_;
    // The encoder takes exactly this many samples per frame, except for the last. With 2500 queued
    // and a size of 1024, two frames go out and 452 samples wait; with last set they follow as a
    // short frame.
    const int frameSize = enc.frame_size > 0 ? enc.frame_size : 1024;
    while (av_audio_fifo_size(fifo_.get()) >= frameSize || (last && av_audio_fifo_size(fifo_.get()) > 0)) {
      const int n = std::min(frameSize, av_audio_fifo_size(fifo_.get()));
      ffmpeg::FramePtr frame(av_frame_alloc());
      frame->nb_samples = n;
      frame->format = enc.sample_fmt;
      frame->sample_rate = enc.sample_rate;
      av_channel_layout_copy(&frame->ch_layout, &enc.ch_layout);
      if (av_frame_get_buffer(frame.get(), 0) < 0) fail(Kind::failed, "The audio frame could not be allocated");
      av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), n);
      // The timestamp is the number of samples sent before this frame. The audio therefore has no
      // gaps of its own, and pauses must be in the queue as silence.
      frame->pts = encodedSamples_;
      encodedSamples_ += n;
      drainEncoder(enc, audioOut_, frame.get());
    }
  }

  const AssemblyOptions& options_;
  const MediaLimits& limits_;
  ffmpeg::Watch& watch_;
  std::unique_ptr<AVFormatContext, OutputCloser> out_;
  // Both streams belong to out_ and must not be freed. Null means the output has no such track.
  AVStream* videoOut_ = nullptr;
  AVStream* audioOut_ = nullptr;
  ffmpeg::CodecPtr videoEnc_;
  // Null when copying or when no clip has audio; encodeSegment and finish take that as the sign to
  // leave audio alone.
  ffmpeg::CodecPtr audioEnc_;
  hardware::BufferPtr surfaces_;  // the VA-API frames context, when the video encodes in hardware
  ffmpeg::ScalerPtr scaler_;
  std::tuple<int, int, int> scaledFrom_{0, 0, -1};
  std::unique_ptr<SwrContext, ResampleCloser> resampler_;
  std::unique_ptr<AVAudioFifo, FifoCloser> fifo_;
  // Samples ever put into the queue, silence included. It does not go down when frames are taken
  // out, so it marks how far the audio has got on the timeline.
  std::int64_t queuedSamples_ = 0;
  std::int64_t encodedSamples_ = 0;
  std::int64_t lastVideoPts_ = AV_NOPTS_VALUE;
  // Last decode times written when copying. They survive from clip to clip so that joins keep
  // rising.
  std::int64_t lastVideoDts_ = AV_NOPTS_VALUE;
  std::int64_t lastAudioDts_ = AV_NOPTS_VALUE;
  // Timeline second at which the current clip begins. It moves only when a segment is finished, so
  // video and audio are placed from the same point.
  double cursor_ = 0;
  AssemblyResult result_;
};

}  // namespace

// Returns a name only when this FFmpeg really has the encoder; an unknown codec and an absent
// encoder both give an empty string.
std::string videoEncoderName(const std::string& codec) {
  const char* name = codec == "h264" ? "libx264" : codec == "hevc" ? "libx265" : codec == "prores" ? "prores_ks" : nullptr;
  if (name == nullptr || avcodec_find_encoder_by_name(name) == nullptr) return {};
  return name;
}

// Creates the output, runs one Assembler under the time budget and removes the file again if
// anything throws.
AssemblyResult assemble(const std::vector<Segment>& segments, const std::filesystem::path& output,
                        const AssemblyOptions& options, const MediaLimits& limits, const exec::Clock& clock,
                        const exec::CancelToken* cancel) {
  ffmpeg::quietLog();
  // The output exists 0600 before a byte is written; FFmpeg then writes into it.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Thrown outside the try block on purpose of order: O_EXCL also fails when the file already
  // exists, and the cleanup below would then delete a file this call did not create.
  if (fd < 0) throw MediaError(Kind::failed, "The output file could not be created");
  ::close(fd);
  ffmpeg::Watch watch;
  watch.start(clock, limits.budget, cancel);
  watch.stallLimit = options.stallLimit;
  try {
    // Declared inside the try block, so its destructor has closed the output before the handler
    // removes it.
    Assembler assembler(options, limits, watch);
    return assembler.run(segments, output);
  } catch (...) {
    // Takes the removal's own error, so that a failed removal does not replace the exception being
    // passed on.
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    throw;
  }
}

}  // namespace tolvane::media
