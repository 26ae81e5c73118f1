#include "app/enrollment_records.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;

Json EnrollRequest::toJson() const {
  Json out = Json::object();
  out["capability"] = capability.toJson();
  record_json::putOptional(out, "fingerprint", fingerprint);
  return out;
}

EnrollResponse EnrollResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  EnrollResponse out;
  out.deviceId = json::requireString(o, "device_id");
  out.wsURL = json::requireString(o, "ws_url");
  out.legacyArch = json::optionalBool(o, "legacy_arch");
  out.updatePolicy = record_json::optionalRecord(o, "update_policy", ProviderUpdatePolicy::fromJson);
  out.enrollmentState = json::optionalString(o, "enrollment_state");
  return out;
}

}  // namespace tolvane
