// The app's own media runners on FFmpeg (platform/media): "media_split" cuts
// one downloaded audio or video source into chunks of equal length that
// overlap by a set number of seconds and uploads each under the task's
// result prefix; "media_concat" joins downloaded segments end to end into one
// MP4 and uploads it. Samples are copied, never re-encoded, so a chunk starts
// at the key frame at or before its planned start. The media work runs on a
// pool thread of its own, never on the runner's strand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Execution/job_kinds.h"
#include "app/Runners/kept_task_runner.h"
#include "app/Runners/kind_runner.h"

namespace tolvane {

class TrustedDownload;

// What both share: the held assignment. A cancel forgets it like a teardown;
// an execution already running works on its own copy and runs to its end.
class InAppMediaRunner : public KeptTaskRunner {
 protected:
  explicit InAppMediaRunner(asio::any_io_executor executor, std::shared_ptr<const TrustedDownload> download = nullptr);
  EngineClass fixedEngineClass() const override { return EngineClass::cpu; }
  const TrustedDownload& download() const;

 private:
  std::shared_ptr<const TrustedDownload> download_;
};

class MediaSplitRunner : public WorkloadRunnerOf<job_kinds::workloads::kMediaSplit, InAppMediaRunner> {
 public:
  using WorkloadRunnerOf::WorkloadRunnerOf;

  struct SplitParams {
    std::string mode;
    double targetChunkSeconds = 120;
    double minChunkSeconds = 60;
    double overlapSeconds = 2;
    std::int64_t maxChunks = 16;
  };
  struct ChunkRange {
    double start = 0;
    double end = 0;
    double overlapTail = 0;
    friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
  };
  // Equal chunks over `duration`; parameters that cannot form a count (a
  // size of zero or NaN, a count past 64 bits, a negative maximum) are
  // refused with executionFailed.
  static std::vector<ChunkRange> plan(double duration, const SplitParams& params);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
};

class MediaConcatRunner : public WorkloadRunnerOf<job_kinds::workloads::kMediaConcat, InAppMediaRunner> {
 public:
  using WorkloadRunnerOf::WorkloadRunnerOf;

  struct Segment {
    std::int64_t index = 0;
    std::string uri;
  };
  // The segments of the inline request, sorted stably by index; refusals as
  // executionFailed ("media_concat: no segments", or the decoding fault).
  static std::vector<Segment> segments(const std::string& inlineRequest);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
};

}  // namespace tolvane
