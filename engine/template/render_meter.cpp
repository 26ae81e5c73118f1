/*
 * Keeps a chain of meters per thread: the constructor puts its meter in front, the destructor puts
 * the outer one back, and the free functions charge the one in front.
 */
#include "engine/template/render_meter.h"

#include "engine/template/value.h"

namespace nerrin {

namespace {

thread_local RenderMeter* current_meter = nullptr;

}  // namespace

RenderMeter::RenderMeter(const RenderBudget& budget) : budget_(budget), outer_(current_meter) {
  current_meter = this;
}

// Meters must end in the reverse order of their creation, on the thread that made them.
RenderMeter::~RenderMeter() { current_meter = outer_; }

void RenderMeter::spend_steps(std::uint64_t work) {
  steps_ += work;
  if (steps_ > budget_.max_steps) runtime_fail("the template exceeded its budget of evaluation steps");
}

void RenderMeter::spend_bytes(std::uint64_t bytes) {
  require_room(bytes);
  bytes_ += bytes;
}

void RenderMeter::require_room(std::uint64_t bytes) const {
  // The subtraction cannot wrap once bytes is known to fit, whereas bytes_ + bytes could.
  if (bytes > budget_.max_memory || bytes_ > budget_.max_memory - bytes) {
    runtime_fail("the template exceeded its memory budget");
  }
}

void spend_steps(std::uint64_t work) {
  if (current_meter != nullptr) current_meter->spend_steps(work);
}

void spend_bytes(std::uint64_t bytes) {
  if (current_meter != nullptr) current_meter->spend_bytes(bytes);
}

void require_room(std::uint64_t bytes) {
  if (current_meter != nullptr) current_meter->require_room(bytes);
}

void spend_scan(std::uint64_t bytes) {
  // Rounds down: 255 bytes cost nothing, 512 cost two steps.
  if (current_meter != nullptr) current_meter->spend_steps(bytes / kScanBytesPerStep);
}

}  // namespace nerrin
