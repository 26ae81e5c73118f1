#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test-support/coordinator/test_coordinator.h"

namespace tolvane::testing {

// A working stand-in for the sign-in, enrolment, update-policy and
// sealed-executor key endpoints, installed on a TestCoordinator's route table.
// One account; tokens are issued per sign-in; the key proof endpoint checks
// the ECDSA P-256 signature over the challenge it issued.
struct ControlPlaneAccount {
  std::string email = "owner@example.com";
  std::string password = "correct horse";
  std::string userId = "user-1";
  std::string fullName = "Ada Owner";
  bool mfaRequired = false;
  std::string verificationCode = "123456";
  std::string handoffCode = "handoff-1";
  std::string refreshToken = "refresh-1";
  // What a proven executor key enables.
  std::vector<std::string> sealedWorkloads = {"sealed-chat"};
};

class ControlPlaneRoutes {
 public:
  static constexpr char kDeviceId[] = "device-1";
  static constexpr char kSealedWorkload[] = "sealed-chat";

  ControlPlaneRoutes(TestCoordinator& server, ControlPlaneAccount account = {});
  ~ControlPlaneRoutes();

  // The access token the last sign-in, redemption, refresh or verification issued.
  std::string currentToken() const;
  // The last fingerprint an enrolment carried ("" when none).
  std::string lastFingerprint() const;
  // The executor key (X9.63 point) whose possession was proven last; none yet.
  std::optional<std::vector<std::uint8_t>> provenExecutorKey() const;
  // The address is verified elsewhere (the e-mail's link): later sessions
  // carry "email_verified_at".
  void markEmailVerified();
  // What enrolments answer as "enrollment_state"; absent while this gives none.
  void setEnrollmentState(std::function<std::optional<std::string>()> state);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
