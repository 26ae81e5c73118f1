// Posts the app's few user notifications and keeps each kind from repeating
// too often. The throttle dates live in the user defaults under
// "notif_last_" + identifier and outlive the process. Main executor only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dbus/notification_center.h"
#include "platform/defaults/defaults.h"
#include "platform/exec/clock.h"

namespace tolvane {

class NotificationManager {
 public:
  enum class Alert { offline, paused, server, updateRequired, providerAgreement };

  static std::string_view identifier(Alert alert);
  static std::chrono::seconds minimumInterval(Alert alert);
  static constexpr std::string_view kThrottlePrefix = "notif_last_";
  static std::string throttleKey(Alert alert);

  // Starts with `authorized` false and asks the center once.
  NotificationManager(defaults::Defaults& defaults, std::shared_ptr<exec::Clock> clock,
                      std::shared_ptr<NotificationCenter> center);

  bool authorized() const { return authorized_; }
  // The onboarding and settings screens write the answer of their own request.
  void setAuthorized(bool authorized) { authorized_ = authorized; }
  void refreshAuthStatus();

  // Posts unless notifications are not allowed or this kind was delivered less
  // than its interval ago. The identifier is the alert's, or "<alert>.<suffix>".
  // Only a delivered post moves the throttle date. Answers whether it was posted.
  bool post(Alert alert, const std::string& title, const std::string& body, const std::string& idSuffix = "");

 private:
  defaults::Defaults& defaults_;
  std::shared_ptr<exec::Clock> clock_;
  std::shared_ptr<NotificationCenter> center_;
  bool authorized_ = false;
};

}  // namespace tolvane
