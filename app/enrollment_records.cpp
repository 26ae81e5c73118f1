/*
 * Maps the enrolment request to JSON and its reply from JSON; each lambda names a record's keys
 * once, and record_mapping applies it.
 */
#include "app/enrollment_records.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;

namespace {
constexpr auto mapEnrollRequest = [](auto& io, auto& r) {
  io.required("capability", r.capability);
  io.optional("fingerprint", r.fingerprint);
};

// legacyArch stays optional here, and isLegacyArch() reads an empty one as false.
constexpr auto mapEnrollResponse = [](auto& io, auto& r) {
  io.required("device_id", r.deviceId);
  io.required("ws_url", r.wsURL);
  io.optional("legacy_arch", r.legacyArch);
  io.optional("update_policy", r.updatePolicy);
  io.optional("enrollment_state", r.enrollmentState);
};
}  // namespace

Json EnrollRequest::toJson() const { return record_mapping::encode(*this, mapEnrollRequest); }
EnrollResponse EnrollResponse::fromJson(const Json& o) {
  return record_mapping::decode<EnrollResponse>(o, mapEnrollResponse);
}

}  // namespace tolvane
