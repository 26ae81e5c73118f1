// The optical-flow worker's frames per second against OpenCV's own DIS call
// on the same frames: `worker_fps` (decoded frames to flow summaries, as a
// job runs), `opencv_fps` (DIS alone on frames already in memory) and their
// ratio, measured in the same run; `sampling_fps` is the frame sampler alone
// (seek and decode of each sample), the rest of the worker's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "compute-service/Media/video_workers.h"
#include "compute-service/VisionAnalysis/video_motion_workers.h"
#include "compute-service/VisionAnalysis/vision_analysis_test_support.h"
#include "platform/exec/clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace {

using namespace tolvane;

struct Fixture {
  testing::TempDir dir;
  std::filesystem::path video = dir.path() / "flow.mp4";
  std::vector<media::Image> frames;
  exec::SystemClock clock;
  Fixture() {
    // 480 x 360 frames, the sampler's largest side, 21 samples of 0.25 s.
    vision::testing::writeShiftedTextureVideo(video, 480, 360, 21, 4, 2.0, 1.0);
    video::VisionVideoFrameSampler::forEachFrame(
        video, 5.25, 0.25, 120, [&](double, const media::Image& image) { frames.push_back(image); }, clock);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_OpticalFlowAgainstOpenCV(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<cv::Mat> gray;
  for (const media::Image& image : f.frames) {
    cv::Mat rgb(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                const_cast<std::uint8_t*>(image.rgb.data()));
    cv::Mat g;
    cv::cvtColor(rgb, g, cv::COLOR_RGB2GRAY);
    gray.push_back(g);
  }
  const XPCVisionOpticalFlowRequest request{"bench", "mp4", 0.25, 16};
  double workerFps = 0, opencvFps = 0, samplingFps = 0;
  for (auto _ : state) {
    std::int64_t analysed = 0;
    const double worker = seconds([&] {
      analysed = vision::SystemVisionOpticalFlowWorker::execute(request, f.video, f.clock).framesAnalyzed;
    });
    const double pairsOnly = seconds([&] {
      cv::Mat field;
      for (std::size_t i = 1; i < gray.size(); ++i)
        cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)->calc(gray[i - 1], gray[i], field);
    });
    std::int64_t sampled = 0;
    const double sampling = seconds([&] {
      video::VisionVideoFrameSampler::forEachFrame(
          f.video, 5.25, 0.25, 120, [&](double, const media::Image&) { ++sampled; }, f.clock);
    });
    workerFps = static_cast<double>(analysed - 1) / worker;
    samplingFps = static_cast<double>(sampled) / sampling;
    opencvFps = static_cast<double>(gray.size() - 1) / pairsOnly;
  }
  state.counters["worker_fps"] = workerFps;
  state.counters["opencv_fps"] = opencvFps;
  state.counters["worker_over_opencv"] = workerFps / opencvFps;
  state.counters["sampling_fps"] = samplingFps;
}
BENCHMARK(BM_OpticalFlowAgainstOpenCV)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
