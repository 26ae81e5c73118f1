#include "app/provider_update_policy.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;

std::string_view toWire(ProviderUpdateStatus status) noexcept {
  switch (status) {
    case ProviderUpdateStatus::current: return "current";
    case ProviderUpdateStatus::recommended: return "recommended";
    case ProviderUpdateStatus::required: return "required";
  }
  return "current";
}

std::optional<ProviderUpdateStatus> providerUpdateStatusFromWire(std::string_view text) noexcept {
  if (text == "current") return ProviderUpdateStatus::current;
  if (text == "recommended") return ProviderUpdateStatus::recommended;
  if (text == "required") return ProviderUpdateStatus::required;
  return std::nullopt;
}

Json ProviderUpdatePolicy::toJson() const {
  Json out = Json::object();
  out["status"] = toWire(status);
  out["message"] = message;
  out["minimum_version"] = minimumVersion;
  out["latest_version"] = latestVersion;
  out["appcast_url"] = appcastURL;
  return out;
}

ProviderUpdatePolicy ProviderUpdatePolicy::fromJson(const Json& o) {
  json::asObject(o, "");
  ProviderUpdatePolicy out;
  out.status = record_json::requireEnum<ProviderUpdateStatus>(o, "status", providerUpdateStatusFromWire);
  out.message = json::requireString(o, "message");
  out.minimumVersion = json::requireString(o, "minimum_version");
  out.latestVersion = json::requireString(o, "latest_version");
  out.appcastURL = json::requireString(o, "appcast_url");
  return out;
}

}  // namespace tolvane
