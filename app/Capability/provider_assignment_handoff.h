#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/exec/shared_task.h"
#include "platform/posix/uuid.h"

namespace tolvane {

// A separately running admission decision that several claims may await.
using AdmissionTask = exec::SharedTask<bool>;

// Tracks every delivered assignment by task id through admitting, admitted,
// dispatched and retiring, so that a delivery is acknowledged and dispatched
// at most once, a re-delivery over a new connection takes it over, and a
// failed handoff is unwound. A plain value owned by the coordinator link and
// touched only on its executor.
template <class Assignment>
class ProviderAssignmentHandoff {
 public:
  enum class Stage { admitting, admitted, dispatched, retiring };

  struct Slot {
    Assignment assignment;
    std::int64_t generation;
    AdmissionTask admission;
    Uuid owner;  // the claim of the latest delivery; its connection is the claim's
    Stage stage;
  };

  struct Claim {
    std::string taskId;
    std::int64_t generation;
    std::int64_t connection;
    Uuid owner;
    AdmissionTask admission;
  };

  struct Cancellation {
    std::string taskId;
    std::int64_t generation;
    bool operator==(const Cancellation&) const = default;
  };

  std::optional<Claim> begin(const std::string& taskId, std::int64_t generation, std::int64_t connection,
                             const Assignment& assignment, asio::any_io_executor executor, AdmissionTask::Work admit) {
    if (auto it = slots_.find(taskId); it != slots_.end()) {
      Slot& slot = it->second;
      if (slot.generation != generation || slot.stage == Stage::retiring) return std::nullopt;
      slot.owner = Uuid::random();
      return Claim{taskId, generation, connection, slot.owner, slot.admission};
    }
    // Started from this executor the admission could run, and report, before
    // its slot below exists; it begins one executor turn later instead.
    AdmissionTask admission = AdmissionTask::spawn(std::move(executor), [admit = std::move(admit)](exec::CancelToken token) {
      return admitAfterSlotRecorded(admit, std::move(token));
    });
    Slot slot{assignment, generation, admission, Uuid::random(), Stage::admitting};
    const Uuid owner = slot.owner;
    slots_.insert_or_assign(taskId, std::move(slot));
    return Claim{taskId, generation, connection, owner, admission};
  }

  bool owns(const Claim& claim, std::int64_t connection) const {
    if (connection != claim.connection) return false;
    auto it = slots_.find(claim.taskId);
    return it != slots_.end() && it->second.owner == claim.owner && it->second.generation == claim.generation;
  }

  bool recordAdmission(const Claim& claim, bool accepted, std::int64_t connection) {
    if (!owns(claim, connection)) return false;
    Slot& slot = slots_.at(claim.taskId);
    if (accepted && slot.stage != Stage::dispatched) slot.stage = Stage::admitted;
    return accepted;
  }

  bool dispatchOnce(const Claim& claim, std::int64_t connection) {
    if (!owns(claim, connection)) return false;
    Slot& slot = slots_.at(claim.taskId);
    if (slot.stage != Stage::admitted) return false;
    slot.stage = Stage::dispatched;
    return true;
  }

  std::optional<Cancellation> abandon(const Claim& claim, bool admissionSucceeded) {
    auto it = slots_.find(claim.taskId);
    if (it == slots_.end() || it->second.owner != claim.owner) return std::nullopt;
    Slot& slot = it->second;
    switch (slot.stage) {
      case Stage::dispatched:
        return std::nullopt;
      case Stage::admitted:
        slot.stage = Stage::retiring;
        return Cancellation{claim.taskId, claim.generation};
      case Stage::admitting:
      case Stage::retiring:
        if (!admissionSucceeded) {
          forget(claim.taskId, claim.generation, true);
          return std::nullopt;
        }
        slot.stage = Stage::retiring;
        return Cancellation{claim.taskId, claim.generation};
    }
    return std::nullopt;
  }

  void finishAbandon(const Claim& claim) {
    auto it = slots_.find(claim.taskId);
    if (it != slots_.end() && it->second.owner == claim.owner && it->second.stage == Stage::retiring) {
      forget(claim.taskId, claim.generation, true);
    }
  }

  void forget(const std::string& taskId, std::optional<std::int64_t> generation, bool cancelAdmission) {
    auto it = slots_.find(taskId);
    if (generation && (it == slots_.end() || it->second.generation != *generation)) return;
    if (it == slots_.end()) return;
    AdmissionTask admission = it->second.admission;
    slots_.erase(it);
    if (cancelAdmission) admission.cancel();
  }

  std::vector<std::string> activeTaskIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, slot] : slots_) {
      if (slot.stage == Stage::admitted || slot.stage == Stage::dispatched) ids.push_back(id);
    }
    return ids;
  }

  void stop() {
    for (auto& [id, slot] : slots_) slot.admission.cancel();
    slots_.clear();
  }

  const std::map<std::string, Slot>& slots() const { return slots_; }

 private:
  // A named coroutine rather than a lambda: its arguments live in its frame.
  static asio::awaitable<bool> admitAfterSlotRecorded(AdmissionTask::Work admit, exec::CancelToken token) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    const bool admitted = co_await admit(std::move(token));
    co_return admitted;
  }

  std::map<std::string, Slot> slots_;
};

}  // namespace tolvane
