/*
 * Translates the update verdict between its C++ form and JSON. One name table serves both
 * directions of the status, and one field mapping serves both toJson and fromJson, so the written
 * and the read form cannot drift apart.
 */
#include "app/provider_update_policy.h"

#include "app/record_json.h"
#include "app/wire_names.h"

namespace tolvane {

using json::Json;

namespace {
// The array size is spelled out, so a new status needs its own row here and a larger count.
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

namespace {
// Generic over io and r because encoding passes a record to read from and decoding one to fill.
// All five keys are required.
constexpr auto mapPolicy = [](auto& io, auto& r) {
  io.required("status", r.status, record_mapping::wireText(providerUpdateStatusFromWire));
  io.required("message", r.message);
  io.required("minimum_version", r.minimumVersion);
  io.required("latest_version", r.latestVersion);
  io.required("appcast_url", r.appcastURL);
};
}  // namespace

Json ProviderUpdatePolicy::toJson() const { return record_mapping::encode(*this, mapPolicy); }
ProviderUpdatePolicy ProviderUpdatePolicy::fromJson(const Json& o) {
  return record_mapping::decode<ProviderUpdatePolicy>(o, mapPolicy);
}

}  // namespace tolvane
