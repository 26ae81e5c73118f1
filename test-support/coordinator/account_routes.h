#pragma once

#include <functional>
#include <memory>
#include <string>

#include "test-support/coordinator/test_coordinator.h"

namespace tolvane::testing {

// A working stand-in for the account, earnings, legal, trust, payout and
// electricity-rate endpoints, installed on a TestCoordinator's route table.
// Every route answers 401 unless the request carries "Bearer " followed by
// the current session token. The provider agreement starts unaccepted and the
// payout account absent; accepting and onboarding change what later calls see.
class AccountRoutes {
 public:
  static constexpr char kDeviceId[] = "device-1";
  static constexpr char kOtherDeviceId[] = "device-2";
  static constexpr char kAgreementVersion[] = "2026-01";
  static constexpr char kOnboardingLink[] = "https://connect.example/onboard/acct-1";

  // `sessionToken` names the token that is signed in right now ("" for none).
  AccountRoutes(TestCoordinator& server, std::function<std::string()> sessionToken);
  ~AccountRoutes();

  // Whether the owner has accepted the provider agreement.
  bool agreementAccepted() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
