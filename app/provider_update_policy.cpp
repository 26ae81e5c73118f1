#include "app/provider_update_policy.h"

#include "app/record_json.h"
#include "app/wire_names.h"

namespace tolvane {

using json::Json;

namespace {
constexpr WireNames kStatusNames(std::array<std::pair<ProviderUpdateStatus, std::string_view>, 3>{{
    {ProviderUpdateStatus::current, "current"},
    {ProviderUpdateStatus::recommended, "recommended"},
    {ProviderUpdateStatus::required, "required"},
}});
}  // namespace

std::string_view toWire(ProviderUpdateStatus status) noexcept { return kStatusNames.toWire(status); }
std::optional<ProviderUpdateStatus> providerUpdateStatusFromWire(std::string_view text) noexcept {
  return kStatusNames.fromWire(text);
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
