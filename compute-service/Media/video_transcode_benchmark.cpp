// bench_video_transcode: the transcode worker against the ffmpeg command
// itself, in one run, on the same source and with the same settings: H.264
// at 2,000 kb/s (libx264's defaults otherwise), AAC at 128 kb/s and 44.1 kHz,
// into a QuickTime movie, threads chosen by the encoder in both. Where a
// VA-API render node opens, the worker encodes on it, and so does the
// command (h264_vaapi on the same node; `hardware` = 1 then).
//
// `fps` = frames the worker writes per second of wall time, `ffmpeg_fps` the
// command's, `vs_ffmpeg` = fps / ffmpeg_fps (expected at least 0.9: the
// worker runs the same libraries without the command's process start).
// The source: 1280 x 720, 25 frames a second, 8 seconds, H.264 and AAC.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "compute-service/Media/video_workers.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/media/codec_probe.h"
#include "platform/media/media_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::video {
namespace {

namespace fs = std::filesystem;
constexpr double kFrames = 200;

double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void TranscodeH264(benchmark::State& state) {
  tolvane::testing::TempDir dir("bench-transcode");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  fs::create_directories(ComputeServicePrivateScratch::directory());
  const fs::path source = dir / "source.mp4";
  media::testing::writeClip(source, {.seconds = 8, .width = 1280, .height = 720});
  exec::SystemClock clock;
  const media::CodecSupport support = media::probeVideoCodecs();
  const bool hardware = !support.hardwareEncoders.empty() && support.hardwareEncoders.front() == "h264";
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (hardware) command.insert(command.end(), {"-vaapi_device", support.hardwareDevice.string()});
  command.insert(command.end(), {"-i", source.string(), "-map", "0:v:0", "-map", "0:a:0"});
  if (hardware) command.insert(command.end(), {"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi"});
  else command.insert(command.end(), {"-c:v", "libx264"});
  command.insert(command.end(), {"-b:v", "2000k", "-c:a", "aac", "-b:a", "128k", "-ar", "44100", "-f", "mov",
                                 (dir / "ffmpeg.mov").string()});
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours += secondsOf([&] {
      const auto result = SystemVTTranscodeWorker::execute({"bench", "h264", 2000}, source, clock);
      fs::remove(result.outputURL);
    });
    theirs += secondsOf([&] { media::testing::run(command); });
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["fps"] = kFrames * runs / ours;
  state.counters["ffmpeg_fps"] = kFrames * runs / theirs;
  state.counters["vs_ffmpeg"] = theirs / ours;
  state.counters["hardware"] = hardware ? 1 : 0;
  ::unsetenv("TMPDIR");
}
BENCHMARK(TranscodeH264)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tolvane::video

BENCHMARK_MAIN();
