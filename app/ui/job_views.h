// What the jobs page, its rows, the job inspector and the help page show,
// derived from the published state with no toolkit: the filters and the type
// menu, the row texts, the inspector's sentences and fact rows, the support
// texts the copy buttons put on the clipboard, and the help page's health
// check. Times come in as arguments, so every rule is testable at its edges.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Theme/theme_tokens.h"
#include "app/app_shell.h"
#include "app/job_record.h"

namespace tolvane::JobViews {

// ---- The jobs page's filters.
enum class ResultFilter { all, success, failed };
enum class WhenFilter { today, week, month, all };
inline constexpr std::array<ResultFilter, 3> kResultFilters{ResultFilter::all, ResultFilter::success,
                                                            ResultFilter::failed};
inline constexpr std::array<WhenFilter, 4> kWhenFilters{WhenFilter::today, WhenFilter::week, WhenFilter::month,
                                                        WhenFilter::all};
std::string_view label(ResultFilter filter) noexcept;
std::string_view label(WhenFilter filter) noexcept;

struct Filters {
  ResultFilter result = ResultFilter::all;
  WhenFilter when = WhenFilter::all;
  std::optional<std::string> type;  // a workload id
  std::string search;               // nothing trimmed: a lone space is a search
  bool isDefault() const { return result == ResultFilter::all && when == WhenFilter::all && !type && search.empty(); }
};

// The moment a time window starts; none for "All time". `startOfDay` is the
// start of the current local day.
std::optional<Instant> cutoff(WhenFilter when, Instant now, Instant startOfDay);
bool passes(const JobRecord& job, const Filters& filters, std::optional<Instant> cutoff);
// The entries that pass, in history order.
std::vector<const JobRecord*> filtered(const std::vector<JobRecord>& history, const Filters& filters, Instant now,
                                       Instant startOfDay);
// Case-insensitive containment over full case folding.
bool containsIgnoringCase(std::string_view text, std::string_view needle);

// The distinct workload ids of the whole history, by title (plain comparison
// of the normalised titles), stable.
std::vector<std::string> historicalTypes(const std::vector<JobRecord>& history);
// The table's title, else the id capitalised word by word with "_" as spaces.
std::string workloadTitle(const std::string& workloadId);
inline constexpr std::string_view kAnyKind = "Any kind of work";
inline constexpr std::string_view kEverything = "Everything";
std::string typeChipLabel(const std::optional<std::string>& type);

// ---- The header strip and the empty state.
inline constexpr std::string_view kClearHistory = "Clear history";
inline constexpr std::string_view kClearFilters = "Clear filters";
inline constexpr std::string_view kSearchPlaceholder = "Search by job ID";
inline constexpr std::string_view kNoMatches = "No jobs match those filters.";
inline constexpr std::string_view kNoHistory = "You'll see your work history here.";
inline constexpr std::string_view kIdleOnlyHint = "New jobs arrive when your computer is idle and on power.";
inline constexpr std::string_view kBalancedHint = "New jobs arrive when Balanced mode says your computer has room.";
std::string_view emptyHeadline(bool historyEmpty);
std::string_view emptyHint(bool idleOnlyMode);

// ---- A row.
// "just now" below 10 s (the future included), then whole s, m or h "ago"; no day unit.
std::string relativeTime(Instant date, Instant now);
// The row's time: the end, else the start.
Instant rowTime(const JobRecord& job);
// The first 8 characters of the id (the whole id when shorter).
std::string shortId(const std::string& id);
struct DetailLine {
  std::string text;
  bool failure = false;  // the failure reason (text face, negative), else "Took …" (mono, text3)
};
std::optional<DetailLine> detailLine(const JobRecord& job);
bool isUnpaid(const JobRecord& job);
std::string accessibilitySummary(const JobRecord& job, Instant now);
inline constexpr std::string_view kRowHint = "Opens the details for this job";
inline constexpr std::string_view kUnpaidTag = "UNPAID TEST";
inline constexpr std::string_view kUnpaidHelp =
    "A test job from Tolvane's own account. It doesn't pay and isn't counted in your jobs or earnings.";

// ---- The inspector.
std::string_view statusBadge(const JobRecord& job);
// The status dot's and the badge's colour.
TV::Color statusTint(const JobRecord& job);
std::string summaryText(const JobRecord& job);
struct Row {
  std::string label;
  std::string value;
};
// "Started", "Finished", "Took" and, for an unpaid job, "Pay". `formatDate`
// writes a time in the medium date and short time styles.
std::vector<Row> facts(const JobRecord& job, std::string (*formatDate)(Instant));
// The medium date style and short time style of the user's locale and time zone.
std::string mediumDateShortTime(Instant at);
// "Local record ID" (copyable), "Runner type", "Engine used".
std::vector<Row> technicalRows(const JobRecord& job);
std::string supportSummary(const JobRecord& job);
std::string_view technicalToggle(bool expanded);
std::string_view technicalChevron(bool expanded);
// "Copy " and the row label in lower case.
std::string copyLabel(std::string_view rowLabel);

// ---- The help page.
struct HelpState {
  bool signedIn = false;
  ConnectionStatus status = ConnectionStatus::disconnected;
  bool capabilityPresent = false;
  bool telemetryPresent = false;
  std::optional<std::string> chip;
  std::optional<std::int64_t> memoryGB;
  std::optional<std::string> email;
};
HelpState helpState(const ShellSnapshot& snapshot);
struct Step {
  std::string_view number;
  std::string_view text;
};
const std::array<Step, 4>& howItWorks();
struct Question {
  std::string_view question;
  std::string_view answer;
};
const std::array<Question, 5>& commonQuestions();
std::string healthCheck(const HelpState& state);
// The card's rows: App version, the system, and what is known of the computer and account.
std::vector<Row> systemInfo(const HelpState& state, const std::string& appVersion, const std::string& osVersion);
std::string supportInfo(const HelpState& state, const std::string& appVersion, const std::string& osVersion);
inline constexpr std::string_view kProviderGuidePath = "/providers";
inline constexpr std::string_view kPrivacyPath = "/privacy";

}  // namespace tolvane::JobViews
