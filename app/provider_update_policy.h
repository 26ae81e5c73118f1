// The coordinator's verdict on the running app version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/strict_json.h"

namespace tolvane {

enum class ProviderUpdateStatus { current, recommended, required };
std::string_view toWire(ProviderUpdateStatus status) noexcept;
std::optional<ProviderUpdateStatus> providerUpdateStatusFromWire(std::string_view text) noexcept;

struct ProviderUpdatePolicy {
  ProviderUpdateStatus status = ProviderUpdateStatus::current;
  std::string minimumVersion;
  std::string latestVersion;
  std::string message;
  std::string appcastURL;

  // The app decides on the status alone; it compares no version numbers.
  bool requiresUpdate() const noexcept { return status == ProviderUpdateStatus::required; }

  json::Json toJson() const;
  static ProviderUpdatePolicy fromJson(const json::Json& object);

  friend bool operator==(const ProviderUpdatePolicy&, const ProviderUpdatePolicy&) = default;
};

}  // namespace tolvane
