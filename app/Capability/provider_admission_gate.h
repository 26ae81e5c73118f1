#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/posix/uuid.h"

namespace tolvane {

// Reserves the right to admit work: one assignment at a time, or several chat
// assignments that can join one batch. Owned by the provider engine and only
// touched on its executor.
class ProviderAdmissionGate {
 public:
  struct Reservation {
    std::string taskID;
    std::optional<std::string> joinKey;
    Uuid token;
    bool operator==(const Reservation&) const = default;
  };

  std::optional<Reservation> begin(const std::string& taskID, bool busy, const std::optional<std::string>& joinKey,
                                   int room);
  void end(const Reservation& reservation);
  void invalidate(const std::string& taskID);

  const std::vector<Reservation>& pending() const { return pending_; }

 private:
  std::vector<Reservation> pending_;
};

}  // namespace tolvane
