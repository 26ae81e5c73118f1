/*
 * Keeps the list of pending reservations and decides whether another may join it. begin() adds
 * one, end() removes that exact one, and invalidate() drops whatever a task holds.
 */
#include "app/Capability/provider_admission_gate.h"

#include <algorithm>

namespace tolvane {

std::optional<ProviderAdmissionGate::Reservation> ProviderAdmissionGate::begin(
    const std::string& taskID, bool busy, const std::optional<std::string>& joinKey, int room) {
  if (!joinKey) {
    if (busy || !pending_.empty()) return std::nullopt;
  } else if (!pending_.empty()) {
    // The key is set on this path, so a pending reservation without one also blocks the join.
    const bool sameBatch = std::all_of(pending_.begin(), pending_.end(),
                                       [&](const Reservation& r) { return r.joinKey == joinKey; });
    if (!sameBatch || static_cast<long>(pending_.size()) >= room) return std::nullopt;
  } else if (room < 1) {
    return std::nullopt;
  }
  // The random token keeps two reservations for the same task and key distinct, so end() removes
  // just one.
  pending_.push_back(Reservation{taskID, joinKey, Uuid::random()});
  return pending_.back();
}

void ProviderAdmissionGate::end(const Reservation& reservation) {
  std::erase(pending_, reservation);
}

void ProviderAdmissionGate::invalidate(const std::string& taskID) {
  std::erase_if(pending_, [&](const Reservation& r) { return r.taskID == taskID; });
}

}  // namespace tolvane
