/*
 * Creates job rows, converts them to and from JSON, and applies the history's age and size limits.
 * A single field mapping serves both directions, so writing and reading use the same keys. Rows
 * pass through encodeForStorage on a save and through restore at launch, and both drop expired
 * ones. The functions keep no state and take the time as an argument.
 */
#include "app/job_record.h"

#include <algorithm>

#include "app/record_json.h"
#include "app/wire_names.h"
#include "platform/posix/uuid.h"

namespace tolvane {

using json::Json;

namespace {
// These texts are in stored histories. If one changes, rows with the old text no longer decode,
// and restore then returns no rows at all.
constexpr WireNames kJobStatusNames(std::array<std::pair<JobRecord::JobStatus, std::string_view>, 2>{{
    {JobRecord::JobStatus::completed, "completed"},
    {JobRecord::JobStatus::failed, "failed"},
}});

// Runs for encoding and decoding alike. The order of the calls is the order of the keys in the
// output, an unset optional is left out, and a missing required key makes decoding throw.
constexpr auto mapJob = [](auto& io, auto& r) {
  io.required("id", r.id);
  io.optional("taskId", r.taskId);
  io.required("type", r.type);
  io.required("status", r.status, record_mapping::wireText(jobStatusFromWire));
  io.optional("engineUsed", r.engineUsed);
  io.required("startedAt", r.startedAt);
  io.optional("completedAt", r.completedAt);
  io.optional("durationSeconds", r.durationSeconds);
  io.optional("failureReason", r.failureReason);
  io.optional("unpaid", r.unpaid);
};
}  // namespace

std::string_view toWire(JobRecord::JobStatus status) noexcept { return kJobStatusNames.toWire(status); }
std::optional<JobRecord::JobStatus> jobStatusFromWire(std::string_view text) noexcept { return kJobStatusNames.fromWire(text); }

// The duration is taken as given, not computed from the two instants. taskId stays unset, so a
// caller that knows it must add it.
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
  // A paid job leaves the field unset, so its JSON has no "unpaid" key rather than a false one.
  if (unpaidAssignment) row.unpaid = true;
  return row;
}

// Engine, duration, task id and the unpaid mark all stay unset in a failed row.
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

Json JobRecord::toJson() const { return record_mapping::encode(*this, mapJob); }
JobRecord JobRecord::fromJson(const Json& o) { return record_mapping::decode<JobRecord>(o, mapJob); }

namespace JobHistory {

std::vector<JobRecord> withoutExpired(std::vector<JobRecord> rows, Instant now) {
  std::erase_if(rows, [&](const JobRecord& row) {
    // The comparison is strict: an age of exactly 604800 seconds stays, 604801 goes. An end later
    // than `now` gives a negative age and stays.
    return now.since(row.completedAt.value_or(row.startedAt)) > kRetention;
  });
  return rows;
}

Json encodeForStorage(const std::vector<JobRecord>& rows, Instant now) {
  Json out = Json::array();
  // Expired rows go first, so they take up none of the 100 places. Nothing is sorted: the caller's
  // order decides which rows are cut.
  for (const JobRecord& row : withoutExpired(rows, now)) {
    if (out.size() == kMaxStoredRows) break;
    out.push_back(row.toJson());
  }
  return out;
}

Restored restore(std::optional<std::int64_t> storedSchemaVersion, const Json* storedRows, Instant now) {
  // A missing version counts as old, while a version above 2 is read like the current one.
  if (!storedSchemaVersion || *storedSchemaVersion <= 1) return {{}, true};
  if (!storedRows) return {};
  try {
    // The list is decoded as a whole before the age limit applies, so one bad row loses all of
    // them, even if that row had expired.
    auto rows = record_mapping::Codec<std::vector<JobRecord>>{}.decode(*storedRows, kDefaultsKey);
    return {withoutExpired(std::move(rows), now), false};
  } catch (const json::JsonError&) {
    // discardStored stays false here, so the caller isn't told to delete the unreadable list.
    return {};
  }
}

std::size_t unpaidJobsToday(const std::vector<JobRecord>& rows, Instant startOfDay) {
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const JobRecord& row) {
    // The start decides the day: a job begun before startOfDay and finished after it isn't
    // counted. An unset `unpaid` compares unequal to true.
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
