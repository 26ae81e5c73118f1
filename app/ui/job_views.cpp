/*
 * Turns job records and the shell's snapshot into the texts, rows and choices that the interface
 * shows. The functions keep no changing state between calls; the statics inside them are constant
 * tables and one date formatter built on first use. For the list, filtered() computes the time
 * limit once with cutoff() and runs passes() on each record, returning pointers into the caller's
 * history. Row texts and inspector texts share small helpers such as rowTime(), isUnpaid() and
 * relativeTime(), so the spoken summary and the drawn row agree. The help page's texts are built
 * from a HelpState that helpState() copies out of a snapshot.
 */
#include "app/ui/job_views.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "app/activity_log.h"
#include "app/ui/window_model.h"
#include "app/workload_labels.h"
#include "platform/unicode/unicode.h"

namespace tolvane::JobViews {

namespace {
// Stands in as the value of a fact row when a job has no finish time, run time or engine.
constexpr std::string_view kEmDash = "\xE2\x80\x94";

// The separator goes before every item but the first, so one item comes back unchanged and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}
}  // namespace

// The switch has no default, so compilers can warn when a new enumerator lacks a label; the last
// return covers a value outside the enumeration. The views point at string literals and stay valid
// for the whole run.
std::string_view label(ResultFilter filter) noexcept {
  switch (filter) {
    case ResultFilter::all: return "Everything";
    case ResultFilter::success: return "Successful";
    case ResultFilter::failed: return "Failed";
  }
  return "Everything";
}

std::string_view label(WhenFilter filter) noexcept {
  switch (filter) {
    case WhenFilter::today: return "Today";
    case WhenFilter::week: return "This week";
    case WhenFilter::month: return "This month";
    case WhenFilter::all: return "All time";
  }
  return "All time";
}

// Week and month are rolling spans of 7 * 86400 = 604800 and 30 * 86400 = 2592000 seconds, not
// calendar units: on a Wednesday at 15:00, the week reaches back 168 hours. Only "today" follows
// the calendar, through the startOfDay the caller supplies.
std::optional<Instant> cutoff(WhenFilter when, Instant now, Instant startOfDay) {
  switch (when) {
    case WhenFilter::today: return startOfDay;
    case WhenFilter::week: return now.advancedBy(std::chrono::seconds(-604800));
    case WhenFilter::month: return now.advancedBy(std::chrono::seconds(-2592000));
    case WhenFilter::all: return std::nullopt;
  }
  return std::nullopt;
}

// Both sides are folded before the search. Only a yes or no is returned, as positions in folded
// text need not match the original. An empty needle is found in any text.
bool containsIgnoringCase(std::string_view text, std::string_view needle) {
  return unicode::caseFold(text).find(unicode::caseFold(needle)) != std::string::npos;
}

// All conditions must hold together, and an unset one lets the job through.
bool passes(const JobRecord& job, const Filters& filters, std::optional<Instant> since) {
  switch (filters.result) {
    case ResultFilter::all: break;
    case ResultFilter::success:
      if (job.status != JobRecord::JobStatus::completed) return false;
      break;
    case ResultFilter::failed:
      if (job.status != JobRecord::JobStatus::failed) return false;
      break;
  }
  if (filters.type && job.type != *filters.type) return false;
  // The search looks at the job id and the raw type id, not at the title shown for the type.
  if (!filters.search.empty() && !containsIgnoringCase(job.id, filters.search) &&
      !containsIgnoringCase(job.type, filters.search)) {
    return false;
  }
  // The limit is inclusive and tests the start, although a row shows the end time. A job that
  // began at 23:50 yesterday and ended at 00:10 is therefore not part of "today".
  return !since || job.startedAt >= *since;
}

// The result points into `history` and owns nothing: the pointers dangle once that vector is
// destroyed or reallocates.
std::vector<const JobRecord*> filtered(const std::vector<JobRecord>& history, const Filters& filters, Instant now,
                                       Instant startOfDay) {
  const auto since = cutoff(filters.when, now, startOfDay);
  std::vector<const JobRecord*> out;
  out.reserve(history.size());
  for (const auto& job : history) {
    if (passes(job, filters, since)) out.push_back(&job);
  }
  return out;
}

std::string workloadTitle(const std::string& workloadId) { return WindowModel::taskTitle(workloadId); }

std::vector<std::string> historicalTypes(const std::vector<JobRecord>& history) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& job : history) {
    // insert() reports whether the id was new, so ids holds each type once, in order of first
    // appearance.
    if (seen.insert(job.type).second) ids.push_back(job.type);
  }
  // Plain comparison of the canonically normalised titles: UTF-8 byte order is
  // Unicode scalar order.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(ids.size());
  // Using id twice here is fine: std::move is only a cast, and the string is moved inside
  // emplace_back, after the title has been computed.
  for (auto& id : ids) keyed.emplace_back(unicode::nfc(workloadTitle(id)), std::move(id));
  // Only titles are compared, so two ids with the same title keep their order of first appearance.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [title, id] : keyed) out.push_back(std::move(id));
  return out;
}

std::string typeChipLabel(const std::optional<std::string>& type) {
  return type ? workloadTitle(*type) : std::string(kAnyKind);
}

std::string_view emptyHeadline(bool historyEmpty) { return historyEmpty ? kNoHistory : kNoMatches; }
std::string_view emptyHint(bool idleOnlyMode) { return idleOnlyMode ? kIdleOnlyHint : kBalancedHint; }

std::string relativeTime(Instant date, Instant now) {
  const double seconds = now.since(date).count();
  // Written as a negated test so that a date in the future, and even a NaN, falls under "just
  // now".
  if (!(seconds >= 10)) return "just now";
  // The casts cut off fractions, so a unit never rounds up into the next: 59.9 s reads "59s ago",
  // 3599 s reads "59m ago", and 90000 s reads "25h ago".
  if (seconds < 60) return std::to_string(static_cast<long long>(seconds)) + "s ago";
  if (seconds < 3600) return std::to_string(static_cast<long long>(seconds / 60)) + "m ago";
  return std::to_string(static_cast<long long>(seconds / 3600)) + "h ago";
}

Instant rowTime(const JobRecord& job) { return job.completedAt.value_or(job.startedAt); }

// Cuts by graphemes and not bytes, so a character made of several bytes is not split.
std::string shortId(const std::string& id) { return unicode::truncateGraphemes(id, 8); }

// A failure reason wins over a duration, and its presence decides, not the job's status. Even an
// empty reason gives a line. JobRowDelegate::rowHeight() repeats this order to reserve the space,
// so the two must change together.
std::optional<DetailLine> detailLine(const JobRecord& job) {
  if (job.failureReason) return DetailLine{*job.failureReason, true};
  if (job.durationSeconds) return DetailLine{"Took " + ActivityLog::formatDuration(*job.durationSeconds), false};
  return std::nullopt;
}

// A job whose flag is not set counts as not unpaid.
bool isUnpaid(const JobRecord& job) { return job.unpaid.value_or(false); }

// Builds one spoken sentence from comma-separated parts, ending with the same age the row shows. A
// failed job gives its reason if it has one; the unpaid note and the duration are read only on the
// other branch.
std::string accessibilitySummary(const JobRecord& job, Instant now) {
  std::vector<std::string> parts{WorkloadLabels::verb(job.type)};
  if (job.status == JobRecord::JobStatus::failed) {
    parts.emplace_back("failed");
    if (job.failureReason) parts.push_back(*job.failureReason);
  } else {
    parts.emplace_back("succeeded");
    if (isUnpaid(job)) parts.emplace_back("unpaid test job");
    if (job.durationSeconds) parts.push_back("took " + ActivityLog::formatDuration(*job.durationSeconds));
  }
  parts.push_back(relativeTime(rowTime(job), now));
  return joined(parts, ", ");
}

std::string_view statusBadge(const JobRecord& job) {
  return job.status == JobRecord::JobStatus::completed ? "SUCCESS" : "FAILED";
}

TV::Color statusTint(const JobRecord& job) {
  return job.status == JobRecord::JobStatus::completed ? TV::positive : TV::negative;
}

// A completed job without a duration falls through to the last sentence, which names the work but
// no time. The verb is lower-cased because it stands in mid-sentence.
std::string summaryText(const JobRecord& job) {
  const std::string verb = unicode::toLower(WorkloadLabels::verb(job.type));
  if (job.status == JobRecord::JobStatus::completed && job.durationSeconds) {
    return "Your computer " + verb + " in " + ActivityLog::formatDuration(*job.durationSeconds) + ".";
  }
  if (job.status == JobRecord::JobStatus::failed) {
    return "Your computer tried to handle a " + unicode::toLower(workloadTitle(job.type)) +
           " task but something went wrong.";
  }
  return "Your computer " + verb + ".";
}

std::string mediumDateShortTime(Instant at) {
  // Built once, on the first call, with the default locale of that moment; a later change of the
  // default does not reach it.
  static const std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale()));
  // If ICU could not make a formatter, the plain Unix seconds are shown instead of failing.
  if (!format) return std::to_string(static_cast<long long>(at.unixSeconds()));
  icu::UnicodeString text;
  // ICU dates count milliseconds since the epoch, hence the factor of 1000.
  format->format(at.unixSeconds() * 1000.0, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The formatter is a plain function pointer, so a lambda that captures anything cannot be passed.
// "Took" shows the recorded duration and is not derived from the two times. The result has three
// rows, or four for an unpaid job.
std::vector<Row> facts(const JobRecord& job, std::string (*formatDate)(Instant)) {
  std::vector<Row> rows;
  rows.push_back({"Started", formatDate(job.startedAt)});
  rows.push_back({"Finished", job.completedAt ? formatDate(*job.completedAt) : std::string(kEmDash)});
  rows.push_back({"Took", job.durationSeconds ? ActivityLog::formatDuration(*job.durationSeconds) : std::string(kEmDash)});
  if (isUnpaid(job)) rows.push_back({"Pay", "Unpaid test job"});
  return rows;
}

std::vector<Row> technicalRows(const JobRecord& job) {
  return {{"Local record ID", job.id},
          {"Runner type", job.type},
          {"Engine used", job.engineUsed.value_or(std::string(kEmDash))}};
}

// The Summary line is kept even without a failure reason; its value is then empty.
std::string supportSummary(const JobRecord& job) {
  return "Local record " + job.id + "\nType: " + job.type + "\nSummary: " + job.failureReason.value_or(std::string());
}

std::string_view technicalToggle(bool expanded) {
  return expanded ? "Hide technical details" : "Show technical details";
}
std::string_view technicalChevron(bool expanded) { return expanded ? "chevron.down" : "chevron.right"; }

std::string copyLabel(std::string_view rowLabel) { return "Copy " + unicode::toLower(rowLabel); }

HelpState helpState(const ShellSnapshot& snapshot) {
  HelpState state;
  state.signedIn = snapshot.signedIn;
  state.status = snapshot.status;
  // Presence is taken from the chip alone, so a state made here has a chip whenever
  // capabilityPresent is true. The memory size is a separate optional and may still be missing.
  state.capabilityPresent = snapshot.capabilityChip.has_value();
  state.chip = snapshot.capabilityChip;
  state.memoryGB = snapshot.capabilityMemoryGB;
  state.telemetryPresent = snapshot.telemetryPresent;
  state.email = snapshot.email;
  return state;
}

// The array is built once and returned by reference. Its size is part of the type, so adding a
// step means changing the 4 here and in the header; the views refer to literals and need no owner.
const std::array<Step, 4>& howItWorks() {
  static const std::array<Step, 4> steps{{
      {"1", "Your computer runs AI tasks when it's on power and your settings allow it."},
      {"2", "Balanced mode backs off when your computer is busy, hot, on battery, outside your hours, or paused."},
      {"3", "Closed-lid laptops only work in supported clamshell setups where the system keeps the computer awake."},
      {"4", "Earnings accrue per completed paid job and pay out weekly through Stripe Connect; Stripe deposits on its "
            "standard schedule."},
  }};
  return steps;
}

const std::array<Question, 5>& commonQuestions() {
  static const std::array<Question, 5> questions{{
      {"The app says \"Not connected\"",
       "Check your internet and make sure the computer is awake. If it's working, click Pause then Resume from the "
       "tray. Still stuck? Use the health check below."},
      {"My computer got warm and paused",
       "That's by design. Tolvane waits until your computer cools down before taking new work."},
      {"I haven't been paid yet",
       "Open Settings \xE2\x86\x92 Payouts and finish Stripe Connect. Earnings accrue per completed paid job and pay out "
       "weekly; Stripe controls the bank-deposit schedule after each payout."},
      {"Can it run with the lid closed?",
       "Only when the system keeps the computer awake, such as a supported clamshell setup with power and an external "
       "display. A laptop that normally sleeps when closed cannot reliably run jobs."},
      {"How do I stop it running?",
       "Click Pause in the tray to pause instantly. To sign out completely, go to Settings \xE2\x86\x92 Account."},
  }};
  return questions;
}

// Gives four lines in a fixed order, one per check, each worded for either outcome. The status's
// wire name appears only when the state is not connected.
std::string healthCheck(const HelpState& state) {
  std::vector<std::string> lines;
  lines.emplace_back(state.signedIn ? "You're signed in." : "Not signed in.");
  lines.push_back(state.status == ConnectionStatus::connected
                      ? std::string("Connected to the network.")
                      : "Not connected (" + std::string(toWire(state.status)) + ").");
  lines.emplace_back(state.capabilityPresent ? "This computer's capabilities are registered."
                                             : "Capabilities not probed yet.");
  lines.emplace_back(state.telemetryPresent ? "Live telemetry is streaming."
                                            : "No live telemetry yet \xE2\x80\x94 try again in a few seconds.");
  return joined(lines, "\n");
}

// Hardware rows appear only once the capabilities are known; a missing memory size then reads "0
// GB".
std::vector<Row> systemInfo(const HelpState& state, const std::string& appVersion, const std::string& osVersion) {
  std::vector<Row> rows{{"App version", appVersion}, {"System", osVersion}};
  if (state.capabilityPresent) {
    rows.push_back({"Computer model", state.chip.value_or(std::string())});
    rows.push_back({"Memory", std::to_string(state.memoryGB.value_or(0)) + " GB"});
  }
  // Both tests are needed: an email still held in the state is not shown after sign-out.
  if (state.signedIn && state.email) rows.push_back({"Signed in as", *state.email});
  return rows;
}

// Follows the same conditions as systemInfo() but yields plain text with chip and memory on one
// line. The status is always included in its wire form, even when connected, unlike in
// healthCheck().
std::string supportInfo(const HelpState& state, const std::string& appVersion, const std::string& osVersion) {
  std::vector<std::string> lines{"Tolvane \xE2\x80\x94 support info", "App version: " + appVersion,
                                 "System: " + osVersion};
  if (state.capabilityPresent) {
    lines.push_back("Chip: " + state.chip.value_or(std::string()) + " \xC2\xB7 " +
                    std::to_string(state.memoryGB.value_or(0)) + " GB");
  }
  if (state.signedIn && state.email) lines.push_back("Email: " + *state.email);
  lines.push_back("Status: " + std::string(toWire(state.status)));
  return joined(lines, "\n");
}

}  // namespace tolvane::JobViews
