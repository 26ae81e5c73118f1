/*
 * Picks a time limit for a workload and runs a coroutine body against it. The race starts the body
 * and a timer as two detached tasks that share an outcome box, and waits until the first of them
 * delivers. It then stops the timer, cancels the body if the time ran out, and returns the result
 * or rethrows the error. The box is held by shared pointers, so a body that outlives the race can
 * still deliver into it without effect.
 */
#include "app/wall_clock_race.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/exec/event.h"
#include "platform/exec/sleep.h"

namespace tolvane {
namespace {

// Settles one race: the first delivery wins, later ones are dropped.
struct OutcomeBox {
  // Guards value, error and settled. The event is set only after they are written, so a waiter
  // that wakes finds the outcome complete.
  std::mutex mutex;
  std::optional<RunnerResult> value;
  std::exception_ptr error;
  bool settled = false;
  exec::Event done;

  void deliver(std::optional<RunnerResult> result, std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      settled = true;
      value = std::move(result);
      error = failure;
    }
    done.set();
  }
};

}  // namespace

std::chrono::seconds WallClockLimit::maxRuntime(std::string_view workloadId) {
  using std::chrono::seconds;
  // Built once, on first use. The transparent comparator std::less<> lets find() take a
  // string_view without building a string.
  static const std::map<std::string, seconds, std::less<>> kTable = [] {
    std::map<std::string, seconds, std::less<>> table;
    for (const char* id : {"whisper_ane", "whisper_subtitle", "accelerate_denoise", "pyannote_diarize",
                           "audio_classify", "audio_normalize", "speech_transcribe", "vt_transcode",
                           "videotoolbox_heic", "av_thumbnail", "vision_scene", "vision_trajectory",
                           "vision_optical_flow", "av_compose", "xcode_build", "xctest_runner"}) {
      table[id] = seconds(1800);
    }
    for (const char* id : {"mlx_finetune", "blender_metal", "createml_train"}) table[id] = seconds(3600);
    for (const char* id : {"mlx_llm", "mlx_vlm", "sd_mlx", "mlx_image_gen"}) table[id] = seconds(2700);
    for (const char* id : {"coreml_vision", "mlx_image", "coreml_upscale"}) table[id] = seconds(600);
    table["mlx_video"] = seconds(7200);
    table["mlx_bgremove"] = seconds(900);
    return table;
  }();
  auto it = kTable.find(workloadId);
  return it == kTable.end() ? seconds(180) : it->second;
}

exec::Duration WallClockLimit::budget(std::optional<double> assignmentSeconds, std::string_view workloadId) {
  if (!assignmentSeconds) return std::clamp<exec::Duration>(maxRuntime(workloadId), kMinimum, kMaximum);
  const double seconds = *assignmentSeconds;
  // This has to precede the clamp: comparisons with NaN are false, so std::clamp would pass a NaN
  // through.
  if (!std::isfinite(seconds)) return std::isinf(seconds) && seconds > 0 ? kMaximum : kMinimum;
  // Clamped as a number first, so a huge value cannot overflow the conversion.
  const double bounded = std::clamp(seconds, std::chrono::duration<double>(kMinimum).count(),
                                    std::chrono::duration<double>(kMaximum).count());
  return std::chrono::round<exec::Duration>(std::chrono::duration<double>(bounded));
}

asio::awaitable<RunnerResult> raceWithWallClock(exec::Clock& clock, exec::Duration limit, exec::CancelToken caller,
                                                RaceBody body) {
  auto executor = co_await asio::this_coro::executor;
  auto box = std::make_shared<OutcomeBox>();
  exec::CancelToken runnerToken = caller.child();
  // The timer's token is not derived from the caller's, so cancelling the caller leaves the limit
  // in force for a body that is slow to stop.
  exec::CancelToken timerToken;

  // The runner task: its result or error goes to the box.
  auto runBody = [](std::shared_ptr<OutcomeBox> box, RaceBody body, exec::CancelToken token) -> asio::awaitable<void> {
    // The lambdas capture nothing and take what they need as parameters, which live in the
    // coroutine frame. Captures would be lost with the lambda object when the race returns before
    // the body does.
    std::optional<RunnerResult> result;
    std::exception_ptr failure;
    try {
      result = co_await body(token);
    } catch (...) {
      failure = std::current_exception();
    }
    box->deliver(std::move(result), failure);
  };
  asio::co_spawn(executor, runBody(box, std::move(body), runnerToken), asio::detached);

  // The timer task: a time-out only when its sleep ran to the end.
  auto runTimer = [](std::shared_ptr<OutcomeBox> box, exec::Clock& clock, exec::Duration duration,
                     exec::CancelToken token) -> asio::awaitable<void> {
    const exec::SleepResult slept = co_await exec::sleep(clock, duration, token);
    // The token is checked too, because it may be cancelled after the sleep has elapsed but before
    // this coroutine resumes.
    if (slept == exec::SleepResult::elapsed && !token.isCancelled()) {
      box->deliver(std::nullopt, std::make_exception_ptr(WallClockTimeout()));
    }
  };
  asio::co_spawn(executor, runTimer(box, clock, std::max(limit, exec::Duration::zero()), timerToken), asio::detached);

  co_await box->done.wait();
  // Without this the timer would go on sleeping for the rest of the limit after an early result.
  timerToken.cancel();
  std::optional<RunnerResult> value;
  std::exception_ptr error;
  {
    std::lock_guard lock(box->mutex);
    value = std::move(box->value);
    error = box->error;
  }
  if (error) {
    // An exception_ptr does not reveal its type, so it is rethrown once just to tell a time-out
    // from the body's own error.
    bool timedOut = false;
    try {
      std::rethrow_exception(error);
    } catch (const WallClockTimeout&) {
      timedOut = true;
    } catch (...) {
    }
    // Only a time-out leaves the body still running. It is told to stop, but the race does not
    // wait for it.
    if (timedOut) runnerToken.cancel();
    std::rethrow_exception(error);
  }
  // With no error there is a value, since runBody delivers one or the other.
  co_return std::move(*value);
}

}  // namespace tolvane
