#include "app/job_record.h"

#include <algorithm>

#include "app/record_json.h"
#include "app/wire_names.h"
#include "platform/posix/uuid.h"

namespace tolvane {

using json::Json;

namespace {
constexpr WireNames kStatusNames(std::array<std::pair<JobRecord::JobStatus, std::string_view>, 2>{{
    {JobRecord::JobStatus::completed, "completed"},
    {JobRecord::JobStatus::failed, "failed"},
}});
}  // namespace

std::string_view toWire(JobRecord::JobStatus status) noexcept { return kStatusNames.toWire(status); }
std::optional<JobRecord::JobStatus> jobStatusFromWire(std::string_view text) noexcept { return kStatusNames.fromWire(text); }

JobRecord JobRecord::completed(std::string type, std::string engineUsed, Instant startedAt, Instant now,
                               double durationSeconds, bool unpaidAssignment) {
  JobRecord row;
  row.id = Uuid::random().lowercase();
  row.type = std::move(type);
  row.status = JobStatus::completed;
  row.engineUsed = std::move(engineUsed);
  row.startedAt = startedAt;
  row.completedAt = now;
  row.durationSeconds = durationSeconds;
  if (unpaidAssignment) row.unpaid = true;
  return row;
}

JobRecord JobRecord::failed(std::string type, Instant startedAt, Instant now, std::string failureReason) {
  JobRecord row;
  row.id = Uuid::random().lowercase();
  row.type = std::move(type);
  row.status = JobStatus::failed;
  row.startedAt = startedAt;
  row.completedAt = now;
  row.failureReason = std::move(failureReason);
  return row;
}

Json JobRecord::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["type"] = type;
  out["status"] = toWire(status);
  record_json::putOptional(out, "engineUsed", engineUsed);
  out["startedAt"] = record_json::encodeInstant(startedAt);
  if (completedAt) out["completedAt"] = record_json::encodeInstant(*completedAt);
  record_json::putOptional(out, "durationSeconds", durationSeconds);
  record_json::putOptional(out, "failureReason", failureReason);
  record_json::putOptional(out, "unpaid", unpaid);
  return out;
}

JobRecord JobRecord::fromJson(const Json& o) {
  json::asObject(o, "");
  JobRecord row;
  row.id = json::requireString(o, "id");
  row.type = json::requireString(o, "type");
  row.status = record_json::requireEnum<JobStatus>(o, "status", jobStatusFromWire);
  row.engineUsed = json::optionalString(o, "engineUsed");
  row.startedAt = record_json::requireInstant(o, "startedAt");
  row.completedAt = record_json::optionalInstant(o, "completedAt");
  row.durationSeconds = json::optionalDouble(o, "durationSeconds");
  row.failureReason = json::optionalString(o, "failureReason");
  row.unpaid = json::optionalBool(o, "unpaid");
  return row;
}

namespace JobHistory {

std::vector<JobRecord> withoutExpired(std::vector<JobRecord> rows, Instant now) {
  std::erase_if(rows, [&](const JobRecord& row) {
    return now.secondsSince(row.completedAt.value_or(row.startedAt)) > kRetentionSeconds;
  });
  return rows;
}

Json encodeForStorage(const std::vector<JobRecord>& rows, Instant now) {
  Json out = Json::array();
  for (const JobRecord& row : withoutExpired(rows, now)) {
    if (out.size() == kMaxStoredRows) break;
    out.push_back(row.toJson());
  }
  return out;
}

Restored restore(std::optional<std::int64_t> storedSchemaVersion, const Json* storedRows, Instant now) {
  if (!storedSchemaVersion || *storedSchemaVersion <= 1) return {{}, true};
  if (!storedRows) return {};
  try {
    auto rows = record_json::asRecordList(*storedRows, kDefaultsKey, JobRecord::fromJson);
    return {withoutExpired(std::move(rows), now), false};
  } catch (const json::JsonError&) {
    return {};
  }
}

std::size_t unpaidJobsToday(const std::vector<JobRecord>& rows, Instant startOfDay) {
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const JobRecord& row) {
    return row.startedAt >= startOfDay && row.status == JobRecord::JobStatus::completed && row.unpaid == true;
  }));
}

std::size_t failedJobsToday(const std::vector<JobRecord>& rows, Instant startOfDay) {
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const JobRecord& row) {
    return row.startedAt >= startOfDay && row.status == JobRecord::JobStatus::failed;
  }));
}

}  // namespace JobHistory

}  // namespace tolvane
