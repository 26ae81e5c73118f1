/*
 * Produces audio files for tests in two ways. writeAudioFile sends float samples, such as those
 * from tone, through a sample format converter, an encoder and a muxer of FFmpeg. The two header
 * writers instead lay out WAV and AIFF bytes by hand, which lets the stated length differ from the
 * silence that follows. FFmpeg's error codes become exceptions in check.
 */
#include "packages/whisper/whisper_test_audio.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tolvane::whisper::test_audio {
namespace {

// FFmpeg returns negative numbers for errors; zero and positive results, such as a sample count,
// pass.
void check(int result, const char* what) {
  if (result < 0) throw std::runtime_error(std::string("test audio: ") + what + " failed");
}

// Low byte first, as RIFF requires: 0x1234 is written as 34 12.
void put16(std::ofstream& out, std::uint16_t v) { out.put(static_cast<char>(v & 0xFF)).put(static_cast<char>(v >> 8)); }
void put32(std::ofstream& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::vector<float> tone(double seconds, int sampleRate, int channels, double hz, float amplitude) {
  // A fraction of a frame is cut off: 0.5 s at 11025 Hz gives 5512 frames.
  const auto frames = static_cast<std::size_t>(seconds * sampleRate);
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    // The phase is computed from the index rather than summed up, so rounding errors do not build
    // up over a long tone.
    const auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / sampleRate));
    for (int c = 0; c < channels; ++c) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  return out;
}

void writeWavHeader(const std::filesystem::path& file, int sampleRate, int channels, std::uint32_t statedDataBytes,
                    std::uint32_t dataBytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data chunk's header make 36.
  put32(out, 36 + statedDataBytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  // Format 1 is plain PCM.
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, static_cast<std::uint32_t>(sampleRate));
  // Bytes per second, two per sample: 16000 Hz in stereo gives 64000.
  put32(out, static_cast<std::uint32_t>(sampleRate) * static_cast<std::uint32_t>(channels) * 2);
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  out.write("data", 4);
  put32(out, statedDataBytes);
  const std::vector<char> silence(dataBytes, 0);
  out.write(silence.data(), static_cast<std::streamsize>(silence.size()));
}

void writeAiffHeader(const std::filesystem::path& file, int sampleRate, int channels, std::uint32_t statedFrames,
                     std::uint32_t dataFrames) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // AIFF stores numbers high byte first, so put16 and put32 do not fit here.
  const auto be16 = [&](std::uint16_t v) { out.put(static_cast<char>(v >> 8)).put(static_cast<char>(v & 0xFF)); };
  const auto be32 = [&](std::uint32_t v) {
    be16(static_cast<std::uint16_t>(v >> 16));
    be16(static_cast<std::uint16_t>(v & 0xFFFF));
  };
  const std::uint32_t dataBytes = dataFrames * static_cast<std::uint32_t>(channels) * 2;
  out.write("FORM", 4);
  // 4 bytes for "AIFF", 26 for the COMM chunk and 16 for the SSND chunk's headers. This size
  // follows the frames actually written; only COMM carries statedFrames.
  be32(4 + 26 + 16 + dataBytes);
  out.write("AIFFCOMM", 8);
  be32(18);
  be16(static_cast<std::uint16_t>(channels));
  be32(statedFrames);
  be16(16);
  // The rate as an 80-bit extended float: exponent, then a 64-bit mantissa.
  int exponent = 0;
  while ((std::uint64_t{1} << (exponent + 1)) <= static_cast<std::uint64_t>(sampleRate)) ++exponent;
  // The exponent is biased by 16383. For 16000 Hz the highest power of two is 2^13, so the field
  // is 16396, and the shift by 50 below puts the leading 1 in the mantissa's top bit, which this
  // format stores explicitly.
  be16(static_cast<std::uint16_t>(16383 + exponent));
  const std::uint64_t mantissa = static_cast<std::uint64_t>(sampleRate) << (63 - exponent);
  be32(static_cast<std::uint32_t>(mantissa >> 32));
  be32(static_cast<std::uint32_t>(mantissa & 0xFFFFFFFF));
  out.write("SSND", 4);
  // The chunk size includes the two zero words below, offset and block size, 4 bytes each.
  be32(8 + dataBytes);
  be32(0);
  be32(0);
  const std::vector<char> silence(dataBytes, 0);
  out.write(silence.data(), static_cast<std::streamsize>(silence.size()));
}

void writeAudioFile(const std::filesystem::path& file, const std::string& container, int sampleRate, int channels,
                    const std::vector<float>& interleaved) {
  const bool ogg = container == "ogg", mp4 = container == "mp4";
  // FFmpeg's "ipod" muxer writes M4A files.
  const char* formatName = ogg ? "ogg" : mp4 ? "ipod" : "wav";
  const AVCodec* codec = avcodec_find_encoder(ogg ? AV_CODEC_ID_OPUS : mp4 ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_S16LE);
  // Asked for by name because FFmpeg also has an Opus encoder of its own, which takes planar
  // floats and not the interleaved ones set below.
  if (ogg) codec = avcodec_find_encoder_by_name("libopus");
  if (codec == nullptr) throw std::runtime_error("test audio: no encoder");

  AVFormatContext* format = nullptr;
  check(avformat_alloc_output_context2(&format, nullptr, formatName, file.c_str()), "output");
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  av_channel_layout_default(&encoder->ch_layout, channels);
  encoder->sample_rate = sampleRate;
  encoder->sample_fmt = ogg ? AV_SAMPLE_FMT_FLT : mp4 ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
  encoder->bit_rate = ogg || mp4 ? 64'000 : 0;
  encoder->time_base = AVRational{1, sampleRate};
  // Formats with this flag, MP4 among them, keep the codec's setup data in the file header. The
  // encoder has to know before it is opened.
  if (format->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(encoder, codec, nullptr), "encoder");
  check(avcodec_parameters_from_context(stream->codecpar, encoder), "parameters");
  stream->time_base = encoder->time_base;
  check(avio_open(&format->pb, file.c_str(), AVIO_FLAG_WRITE), "open");
  check(avformat_write_header(format, nullptr), "header");

  SwrContext* convert = nullptr;
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, channels);
  // Rate and channels are equal on both sides; only the sample format and its layout change, so no
  // samples are held back for resampling.
  check(swr_alloc_set_opts2(&convert, &encoder->ch_layout, encoder->sample_fmt, sampleRate, &layout, AV_SAMPLE_FMT_FLT,
                            sampleRate, 0, nullptr),
        "resampler");
  check(swr_init(convert), "resampler init");

  AVPacket* packet = av_packet_alloc();
  // Takes packets until the encoder wants more input (EAGAIN) or has been emptied (EOF). The muxer
  // may have changed the stream's time base when writing the header, hence the rescaling.
  // av_interleaved_write_frame takes over the packet's data, so the packet can be reused at once.
  const auto drain = [&] {
    for (;;) {
      const int got = avcodec_receive_packet(encoder, packet);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
      check(got, "encode");
      av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(format, packet), "write");
    }
  };
  // Known only once the encoder is open. PCM reports 0, meaning any size, and gets blocks of 1024.
  const int frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
  const std::size_t total = interleaved.size() / static_cast<std::size_t>(channels);
  std::int64_t pts = 0;
  for (std::size_t at = 0; at < total; at += static_cast<std::size_t>(frameSize)) {
    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(frameSize), total - at));
    AVFrame* frame = av_frame_alloc();
    // An encoder with a fixed frame size gets a full last frame too: 1500 samples in frames of
    // 1024 leave 476 for the second, and the silence set below fills the other 548.
    frame->nb_samples = encoder->frame_size > 0 ? frameSize : n;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = sampleRate;
    av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    check(av_frame_get_buffer(frame, 0), "frame");
    check(av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, channels, encoder->sample_fmt), "silence");
    const auto* in = reinterpret_cast<const std::uint8_t*>(interleaved.data() + at * static_cast<std::size_t>(channels));
    check(swr_convert(convert, frame->extended_data, frame->nb_samples, &in, n), "convert");
    // Counted in samples, which matches the encoder's time base of 1 / sampleRate.
    frame->pts = pts;
    pts += frame->nb_samples;
    check(avcodec_send_frame(encoder, frame), "send");
    av_frame_free(&frame);
    drain();
  }
  // A null frame makes the encoder give out the packets it still holds; they must be written
  // before the trailer.
  check(avcodec_send_frame(encoder, nullptr), "flush");
  drain();
  check(av_write_trailer(format), "trailer");
  av_packet_free(&packet);
  swr_free(&convert);
  av_channel_layout_uninit(&layout);
  avcodec_free_context(&encoder);
  // Closed before the format context is freed, since pb is reached through it.
  avio_closep(&format->pb);
  avformat_free_context(format);
}

}  // namespace tolvane::whisper::test_audio
