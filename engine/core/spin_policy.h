#pragma once

#include <chrono>

namespace nerrin {

// Whether a thread that waits for work may spin before it blocks.
//
// Spinning is free on a CPU the thread has to itself. On a CPU it shares with
// another busy process, every microsecond spun comes out of the thread's fair
// share, so the scheduler later preempts it for whole time slices, often while
// it holds a chunk the rest of the pool waits for. A thread that blocks at
// once keeps its share for the work, and the scheduler lets it run as soon as
// it wakes. So a thread the kernel preempted recently (its count of
// involuntary context switches grew) stops spinning for a while.
class SpinPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // The count is read at most this often: the read is a system call.
  static constexpr auto kCheckEvery = std::chrono::milliseconds(1);
  // How long a preempted thread blocks without spinning. Contention lasts
  // (another process rarely stops after one slice), and one check finding
  // none ends the quiet time only after a whole preempted slice was spent
  // spinning, so it is much longer than a slice.
  static constexpr auto kQuietFor = std::chrono::milliseconds(100);

  // read_preemptions() returns the thread's involuntary context switches
  // so far; it is called only when a check is due.
  template <typename ReadPreemptions>
  bool may_spin(Clock::time_point now, ReadPreemptions read_preemptions) {
    if (!checked_ || now - last_check_ >= kCheckEvery) {
      const long preemptions = read_preemptions();
      if (checked_ && preemptions != preemptions_) quiet_until_ = now + kQuietFor;
      preemptions_ = preemptions;
      last_check_ = now;
      checked_ = true;
    }
    return now >= quiet_until_;
  }

 private:
  bool checked_ = false;
  long preemptions_ = 0;
  Clock::time_point last_check_{};
  Clock::time_point quiet_until_{};
};

}  // namespace nerrin
