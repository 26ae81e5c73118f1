// One row of the local job history and the rules by which the history is
// kept: rows older than 7 days are dropped and at most 100 are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/instant.h"
#include "platform/json/strict_json.h"

namespace tolvane {

struct JobRecord {
  enum class JobStatus { completed, failed };

  std::string id;  // random lower-case UUID of the row
  std::optional<std::string> taskId;  // the coordinator's task; rows stored before it was kept lack it
  std::string type;
  JobStatus status = JobStatus::completed;
  std::optional<std::string> engineUsed;
  Instant startedAt;
  std::optional<Instant> completedAt;
  std::optional<double> durationSeconds;
  std::optional<std::string> failureReason;
  std::optional<bool> unpaid;

  // Rows as the provider engine makes them; `now` is the end of the job.
  static JobRecord completed(std::string type, std::string engineUsed, Instant startedAt, Instant now,
                             double durationSeconds, bool unpaidAssignment);
  static JobRecord failed(std::string type, Instant startedAt, Instant now, std::string failureReason);

  json::Json toJson() const;
  static JobRecord fromJson(const json::Json& object);
};

std::string_view toWire(JobRecord::JobStatus status) noexcept;
std::optional<JobRecord::JobStatus> jobStatusFromWire(std::string_view text) noexcept;

namespace JobHistory {

inline constexpr std::string_view kDefaultsKey = "jobHistory";
inline constexpr std::string_view kSchemaVersionKey = "jobHistorySchemaVersion";
inline constexpr std::int64_t kSchemaVersion = 2;
inline constexpr std::chrono::seconds kRetention{604800};  // 7 days
inline constexpr std::size_t kMaxStoredRows = 100;

// Drops rows whose end (or start, without an end) lies more than 7 days before `now`.
std::vector<JobRecord> withoutExpired(std::vector<JobRecord> rows, Instant now);

// What a save writes: the unexpired rows, at most the first 100 of them.
json::Json encodeForStorage(const std::vector<JobRecord>& rows, Instant now);

struct Restored {
  std::vector<JobRecord> rows;
  // The stored list predates the current schema: delete it and store the version.
  bool discardStored = false;
};
// The history at launch from the stored schema version and list.
Restored restore(std::optional<std::int64_t> storedSchemaVersion, const json::Json* storedRows, Instant now);

// Counts for the owner's "today" figures; `startOfDay` is the start of the current day.
std::size_t unpaidJobsToday(const std::vector<JobRecord>& rows, Instant startOfDay);
std::size_t failedJobsToday(const std::vector<JobRecord>& rows, Instant startOfDay);

}  // namespace JobHistory

}  // namespace tolvane
