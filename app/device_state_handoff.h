// One task's deliveries between the link's offer and the dispatch, kept in
// the engine's record of the task: the admission every delivery of the same
// generation awaits, the delivery that owns the task now (the latest one: it
// is acknowledged and dispatched, its reporter gets the reports) and the
// stage, so that a task is admitted once, dispatched at most once, and an
// undone acknowledgement is unwound. A plain value touched only on the
// engine's strand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/provider_link.h"
#include "platform/exec/shared_task.h"
#include "platform/posix/uuid.h"

namespace tolvane {

class DeliveryHandoff {
 public:
  using Admission = exec::SharedTask<bool>;
  enum class Stage { admitting, admitted, dispatched, retiring };

  // One delivery's hold on the handoff.
  struct Claim {
    std::int64_t generation = 0;
    Uuid owner;
    Admission admission;
  };

  // What undoing a delivery's acknowledgement asks of the engine.
  enum class Undo {
    none,    // another delivery owns the task, or it runs already
    forget,  // never admitted: the handoff goes
    retire,  // admitted: the task is withdrawn, then finishUndo()
  };

  // The first delivery: its admission starts one executor turn later, so the
  // handoff is in the engine's record before the admission looks for it.
  static std::pair<DeliveryHandoff, Claim> begin(std::int64_t generation, std::int64_t lifecycle,
                                                 std::shared_ptr<TaskReporter> reporter,
                                                 asio::any_io_executor executor, Admission::Work admit) {
    Admission admission = Admission::spawn(std::move(executor), [admit = std::move(admit)](exec::CancelToken token) {
      return admitAfterRecorded(admit, std::move(token));
    });
    DeliveryHandoff handoff(generation, lifecycle, admission);
    handoff.reporters_.push_back(std::move(reporter));
    Claim claim{generation, handoff.owner_, admission};
    return {std::move(handoff), std::move(claim)};
  }

  // A re-delivery joins the running admission and takes the task over; one
  // of another generation or engine life, or of a task being withdrawn, is
  // ignored.
  std::optional<Claim> join(std::int64_t generation, std::int64_t lifecycle, std::shared_ptr<TaskReporter> reporter) {
    if (generation != generation_ || lifecycle != lifecycle_ || stage_ == Stage::retiring || cancelled_)
      return std::nullopt;
    owner_ = Uuid::random();
    reporters_.push_back(std::move(reporter));
    return Claim{generation_, owner_, admission_};
  }

  bool owns(const Claim& claim) const { return claim.owner == owner_ && claim.generation == generation_; }

  // The admission's answer as `claim` saw it: true when it admitted the task
  // and the claim still owns it.
  bool recordAdmission(const Claim& claim, bool accepted) {
    if (!owns(claim)) return false;
    if (accepted && stage_ == Stage::admitting) stage_ = Stage::admitted;
    return accepted;
  }

  // True once: the owner's acknowledgement of an admitted task.
  bool dispatchOnce(const Claim& claim) {
    if (!owns(claim) || stage_ != Stage::admitted) return false;
    stage_ = Stage::dispatched;
    return true;
  }

  Undo undo(const Claim& claim, bool admissionSucceeded) {
    if (!owns(claim)) return Undo::none;
    switch (stage_) {
      case Stage::dispatched:
        return Undo::none;
      case Stage::admitted:
        stage_ = Stage::retiring;
        return Undo::retire;
      case Stage::admitting:
      case Stage::retiring:
        if (!admissionSucceeded) return Undo::forget;
        stage_ = Stage::retiring;
        return Undo::retire;
    }
    return Undo::none;
  }
  // After a retire: true when the handoff may go (no newer delivery began since).
  bool finishUndo(const Claim& claim) const { return owns(claim) && stage_ == Stage::retiring; }

  // The router cancelled the task: no report of any delivery goes out from
  // now on, and a re-delivery while a cancelled dispatch winds down is not
  // joined (its acknowledgement would promise reports nobody sends).
  void cancel() {
    cancelled_ = true;
    for (const auto& reporter : reporters_) {
      if (reporter) reporter->retire();
    }
  }
  // The owner's reporter: the one the dispatch reports through.
  std::shared_ptr<TaskReporter> reporter() const { return reporters_.empty() ? nullptr : reporters_.back(); }

  Stage stage() const { return stage_; }
  std::int64_t generation() const { return generation_; }
  const Admission& admission() const { return admission_; }

 private:
  DeliveryHandoff(std::int64_t generation, std::int64_t lifecycle, Admission admission)
      : generation_(generation), lifecycle_(lifecycle), admission_(std::move(admission)), owner_(Uuid::random()) {}

  // A named coroutine rather than a lambda: its arguments live in its frame.
  static asio::awaitable<bool> admitAfterRecorded(Admission::Work admit, exec::CancelToken token) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    const bool admitted = co_await admit(std::move(token));
    co_return admitted;
  }

  std::int64_t generation_;
  std::int64_t lifecycle_;
  Admission admission_;
  Uuid owner_;
  Stage stage_ = Stage::admitting;
  bool cancelled_ = false;
  // Every delivery's reporter, the owner's last.
  std::vector<std::shared_ptr<TaskReporter>> reporters_;
};

}  // namespace tolvane
