#pragma once

#include <cstdint>

#include "engine/template/render_options.h"

namespace nerrin {

// Counts what one render spends against its budget: evaluation steps, and the
// bytes of every value it builds (strings, list and dict slots, code-point
// indexes). Bytes are counted as they are built and never given back, so the
// count bounds both the memory a render holds and the time it spends copying.
//
// A render installs its meter for the thread it runs on while it lives, so
// that the free functions that build values are counted without being handed
// the renderer. Outside a render nothing is counted.
class RenderMeter {
 public:
  explicit RenderMeter(const RenderBudget& budget);
  ~RenderMeter();
  RenderMeter(const RenderMeter&) = delete;
  RenderMeter& operator=(const RenderMeter&) = delete;

  void spend_steps(std::uint64_t work);
  void spend_bytes(std::uint64_t bytes);
  // Fails when bytes more would pass the budget; counts nothing, so a caller
  // checks before it allocates and the value's constructor counts it.
  void require_room(std::uint64_t bytes) const;
  std::uint64_t bytes() const { return bytes_; }

 private:
  const RenderBudget& budget_;
  std::uint64_t steps_ = 0;
  std::uint64_t bytes_ = 0;
  RenderMeter* outer_;
};

// The same on the meter of the render running on this thread, if any.
void spend_steps(std::uint64_t work);
void spend_bytes(std::uint64_t bytes);
void require_room(std::uint64_t bytes);
// Comparing or searching text costs time without building anything: it is
// counted as steps, one per kScanBytesPerStep bytes read.
inline constexpr std::uint64_t kScanBytesPerStep = 256;
void spend_scan(std::uint64_t bytes);

}  // namespace nerrin
