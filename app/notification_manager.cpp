/*
 * Posts alerts through a notification center and holds back repeats of the same kind. A post
 * passes the permission check, then the check against the last delivery time kept in defaults, and
 * stores a new time only after the center accepts it.
 */
#include "app/notification_manager.h"

namespace tolvane {

std::string_view NotificationManager::identifier(Alert alert) {
  switch (alert) {
    case Alert::offline: return "tv.offline";
    case Alert::paused: return "tv.paused";
    case Alert::server: return "tv.server";
    case Alert::updateRequired: return "tv.update-required";
    case Alert::providerAgreement: return "tv.provider-agreement";
  }
  // Reached only for a value outside the enumeration, which is treated as a server alert here and
  // in minimumInterval.
  return "tv.server";
}

std::chrono::seconds NotificationManager::minimumInterval(Alert alert) {
  switch (alert) {
    case Alert::offline: return std::chrono::seconds(1800);
    case Alert::paused: return std::chrono::seconds(600);
    case Alert::server: return std::chrono::seconds(60);
    case Alert::updateRequired:
    case Alert::providerAgreement: return std::chrono::seconds(86400);
  }
  return std::chrono::seconds(60);
}

std::string NotificationManager::throttleKey(Alert alert) {
  return std::string(kThrottlePrefix) + std::string(identifier(alert));
}

NotificationManager::NotificationManager(defaults::Defaults& defaults, std::shared_ptr<exec::Clock> clock,
                                         std::shared_ptr<NotificationCenter> center)
    : defaults_(defaults), clock_(std::move(clock)), center_(std::move(center)) {
  // This calls into the center, so it must not be null.
  refreshAuthStatus();
}

void NotificationManager::refreshAuthStatus() { authorized_ = center_->authorized(); }

bool NotificationManager::post(Alert alert, const std::string& title, const std::string& body,
                               const std::string& idSuffix) {
  if (!authorized_) {
    // A cached refusal is read again, so permission granted later takes effect on the next post.
    refreshAuthStatus();
    if (!authorized_) return false;
  }
  // The key leaves out idSuffix, so posts of one kind share an interval even when their suffixes
  // differ.
  const std::string key = throttleKey(alert);
  const auto now = clock_->wallNow();
  // A paused alert delivered at second 1000 blocks another at 1599 but not at 1600.
  if (const auto last = defaults_.date(key); last && now - *last < minimumInterval(alert)) return false;

  std::string requestId(identifier(alert));
  if (!idSuffix.empty()) requestId += "." + idSuffix;
  // Returning before the time is stored lets a failed post be retried at once.
  if (!center_->add(requestId, title, body)) return false;
  try {
    defaults_.set(key, defaults::Date(now));
  } catch (const std::exception&) {
    // Delivered all the same; the next post of this kind is simply not held back.
  }
  return true;
}

}  // namespace tolvane
