#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace nerrin {

// Whether a thread that waits for work may spin before it blocks.
//
// Spinning is free on a CPU the thread has to itself. On a CPU it shares with
// another busy process of the same priority, every microsecond spun comes out
// of the thread's fair share, so the scheduler later preempts it for whole
// time slices, often while it holds a chunk the rest of the pool waits for. A
// thread that blocks at once keeps its share for the work, and the scheduler
// lets it run as soon as it wakes. So a thread that lost much of its time to
// others recently stops spinning for a while.
//
// What tells the two apart is how long the thread waited, runnable, for its
// CPU (the kernel's run delay), not how often it was preempted: a process at
// low priority (nice 19 gets about 1.5% of a CPU beside one at nice 0) also
// preempts the thread now and then, for a tick at most, and blocking for it
// would give that process the CPU the pool then leaves idle. A competitor of
// equal priority takes about half the time. Where the system reports no run
// delay, any preemption counts as contention.
class SpinPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // What the system reports of a thread so far.
  struct Sample {
    long preemptions = 0;                   // involuntary context switches
    std::optional<Clock::duration> waited;  // runnable but not running; none: unknown
  };
  // The counts are read at most this often: the read is a system call.
  static constexpr auto kCheckEvery = std::chrono::milliseconds(1);
  // How long a contended thread blocks without spinning. Contention lasts
  // (another process rarely stops after one slice), and one check finding
  // none ends the quiet time only after a whole preempted slice was spent
  // spinning, so it is much longer than a slice.
  static constexpr auto kQuietFor = std::chrono::milliseconds(100);
  // Run delay is judged over the last one to two windows, and never over
  // less than kJudgedOver, so that one preemption of a few milliseconds by
  // a low-priority process is not contention while an equal competitor (half
  // of every window) is found within a few slices.
  static constexpr auto kWindow = std::chrono::milliseconds(25);
  static constexpr auto kJudgedOver = 2 * kWindow;
  // The share of the judged time spent waiting for the CPU that counts as
  // contention: ten times what a nice-19 process takes, well under half.
  static constexpr int kContendedPercent = 20;
  // While the thread blocks, each wake-up waits a little for its CPU, and
  // beside busy low-priority loops those waits alone reach a fifth of the
  // time: judged at the spinning threshold, the blocking would prove itself
  // and never end. So quiet time is extended only by an equal competitor's
  // rate, and what it measured is not carried into the judgement after it.
  static constexpr int kQuietContendedPercent = 40;

  // read() returns a Sample and is called only when a check is due.
  template <typename Read>
  bool may_spin(Clock::time_point now, Read read) {
    if (!checked_ || now - last_check_ >= kCheckEvery) observe(now, read());
    return now >= quiet_until_;
  }

 private:
  void observe(Clock::time_point now, const Sample& sample) {
    if (!checked_) {
      start_window(now, sample);
      previous_elapsed_ = previous_waited_ = Clock::duration::zero();
    } else if (!sample.waited || !window_waited_) {
      if (sample.preemptions != preemptions_) quiet_until_ = now + kQuietFor;
      start_window(now, sample);
    } else if (window_in_quiet_ && now >= quiet_until_) {
      start_window(now, sample);
      previous_elapsed_ = previous_waited_ = Clock::duration::zero();
    } else {
      const Clock::duration elapsed = previous_elapsed_ + (now - window_start_);
      const Clock::duration waited = previous_waited_ + (*sample.waited - *window_waited_);
      const int contended = now < quiet_until_ ? kQuietContendedPercent : kContendedPercent;
      if (waited * 100 >= std::max(elapsed, Clock::duration(kJudgedOver)) * contended) {
        quiet_until_ = now + kQuietFor;
        // What proved contention is not counted twice.
        start_window(now, sample);
        previous_elapsed_ = previous_waited_ = Clock::duration::zero();
      } else if (now - window_start_ >= kWindow) {
        previous_elapsed_ = now - window_start_;
        previous_waited_ = *sample.waited - *window_waited_;
        start_window(now, sample);
      }
    }
    preemptions_ = sample.preemptions;
    last_check_ = now;
    checked_ = true;
  }

  void start_window(Clock::time_point now, const Sample& sample) {
    window_start_ = now;
    window_waited_ = sample.waited;
    window_in_quiet_ = now < quiet_until_;
  }

  bool checked_ = false;
  long preemptions_ = 0;
  Clock::time_point last_check_{};
  Clock::time_point quiet_until_{};
  // The current window: where it started and the run delay then; the
  // window before it, whole.
  Clock::time_point window_start_{};
  std::optional<Clock::duration> window_waited_;
  bool window_in_quiet_ = false;  // started while the thread was blocking
  Clock::duration previous_elapsed_{};
  Clock::duration previous_waited_{};
};

}  // namespace nerrin
