#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test-support/coordinator/test_coordinator.h"

namespace tolvane::testing {

// The control plane's quarantine report endpoint ("POST
// /v1/providers/quarantine"): keeps each report whole, as received, and
// answers 204.
class QuarantineRoutes {
 public:
  struct Report {
    std::string body;
    std::optional<std::string> authorization;
    std::optional<std::string> contentType;
  };

  explicit QuarantineRoutes(TestCoordinator& server);
  std::vector<Report> reports() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
