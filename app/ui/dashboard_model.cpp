/*
 * Turns snapshots of the machine's state, earnings and energy use into the texts, colours and
 * chart points a dashboard shows. The functions keep no state, and the ones that depend on the
 * time take it as an argument. EnergyFigures::of() copies what is needed out of the monitor, and
 * afterElectricity() works from that copy. Amounts go through currency() to formatDollars(), which
 * picks the locale with localeFor(); most other decimals go through fixed(). Where a value is
 * missing, the result is a dash, an empty optional or a more general sentence.
 */
#include "app/ui/dashboard_model.h"

#include <unicode/curramt.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "app/Energy/energy_monitor.h"
#include "app/ui/window_model.h"
#include "platform/unicode/unicode.h"

namespace tolvane {

namespace {
// Written as UTF-8 bytes, so these do not depend on the encoding the compiler assumes for source
// text.
const std::string kEmDash = "\xE2\x80\x94";
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kMinus = "\xE2\x88\x92";
// Brings its own spaces, so parts are joined without adding more.
const std::string kMiddleDot = " \xC2\xB7 ";

// A fixed number of decimals with a full stop, whatever the process's C
// locale says (the toolkit sets it from the environment).
std::string fixed(double value, int decimals) {
  char text[64];
  // to_chars writes no terminating zero, so the string is cut at result.ptr. A value too long for
  // the buffer, such as 1e80, comes out as "0".
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return result.ec == std::errc() ? std::string(text, result.ptr) : std::string("0");
}

// Uses the root locale, so "i" becomes "I" even where the user's language is Turkish. The result
// can be longer than the input, as the German sharp s becomes "SS".
std::string upper(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  unicode.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The owner's locale; a process without one (the C or POSIX locale) writes
// amounts the US English way rather than ICU's neutral "$ 1.23".
icu::Locale localeFor(std::string_view name) {
  // A name given by the caller wins; the process default is looked at only without one.
  if (!name.empty()) return icu::Locale(std::string(name).c_str());
  const icu::Locale& chosen = icu::Locale::getDefault();
  const std::string_view id = chosen.getName();
  if (id.empty() || id == "en_US_POSIX" || id == "c" || id == "C" || id == "root") return icu::Locale::getUS();
  return chosen;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// A fresh currency formatter in US dollars for the locale, as the pages ask.
std::optional<std::string> formatDollars(const icu::Formattable& amount, std::string_view locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> formatter(icu::NumberFormat::createCurrencyInstance(localeFor(locale), status));
  if (U_FAILURE(status) || !formatter) return std::nullopt;
  // The formatter starts with the currency of the locale's region, so German would show euros.
  // Setting it keeps the locale's layout and changes just the currency.
  formatter->setCurrency(u"USD", status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString out;
  formatter->format(amount, out, status);
  if (U_FAILURE(status) || out.isEmpty()) return std::nullopt;
  return utf8(out);
}
}  // namespace

EnergyFigures EnergyFigures::of(const EnergyMonitor& monitor, exec::WallTime now) {
  EnergyFigures out;
  out.hasTariff = monitor.tariff().has_value();
  // The tariff is optional: hasTariff is tested first so that an absent one is not dereferenced.
  out.timeOfUse = out.hasTariff && monitor.tariff()->rateRange().has_value();
  out.costTodayUSD = monitor.costTodayUSD();
  out.marginalWatts = monitor.marginalWatts();
  out.liveWatts = monitor.liveWatts();
  out.isMeasured = monitor.isMeasured();
  // Energy and cost cover the same 7 days up to the same moment, because afterElectricity() shows
  // them side by side.
  out.attributableKWh7 = monitor.attributableKWh(7, now);
  out.costUSD7 = monitor.costUSD(7, now);
  out.currentRateUSDPerKWh = monitor.currentRateUSDPerKWh();
  return out;
}

namespace DashboardModel {

std::string capitalizeWords(std::string_view text) {
  // Lower-casing first makes "EARNED" come out as "Earned"; the loop itself only raises ASCII
  // letters.
  std::string out = unicode::toLower(text);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // A word starts after anything that is not a letter or a digit, as the
    // platform's capitalisation does ("EARNED (7 DAYS)" -> "Earned (7 Days)").
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are parts of multi-byte UTF-8 characters and count as letters, so the "t"
    // in "été" is not taken for the start of a word. The unsigned copy matters, as isalnum() is
    // undefined for negative values.
    start = !(std::isalnum(u) || u >= 0x80);
  }
  return out;
}

bool bannerShown(const PageData& data, bool dismissed) { return data.hasSession && !data.emailVerified && !dismissed; }

std::string statusSentence(const PageData& data) {
  switch (data.status) {
    case ConnectionStatus::disconnected: return "Offline or asleep.";
    case ConnectionStatus::enrolling: return "Connecting to the network" + kEllipsis;
    case ConnectionStatus::reconnecting: return "Reconnecting" + kEllipsis;
    case ConnectionStatus::connected:
      // Running work takes precedence over the availability reason, which explains an idle but
      // connected computer.
      return data.activeTasks.empty() ? data.availability.reason : "Your computer is running work.";
    case ConnectionStatus::paused:
      if (!data.pauseReason) return "Paused.";
      // The reason stands in mid-sentence, hence the lower case: "On battery" is shown after the
      // dash as "on battery".
      return "Paused " + kEmDash + " " + unicode::toLower(*data.pauseReason) + ".";
  }
  // Reached only by a value outside the enum. With no default case, compilers can warn when a new
  // status is not handled.
  return "Offline or asleep.";
}

std::string earningsToday(const PageData& data) {
  // Unknown earnings show a dash, which keeps them apart from a real zero amount.
  if (!data.earnings) return kEmDash;
  return currency(data.earnings->todayUSD);
}

std::optional<std::string> unpaidCaption(std::size_t unpaid) {
  if (unpaid < 1) return std::nullopt;
  return "+" + std::to_string(unpaid) + " unpaid test";
}

std::string tileAccessibleLabel(std::string_view label, std::string_view value,
                                const std::optional<std::string>& caption) {
  // For "EARNED (7 DAYS)", "$1.20" and the caption "new" this gives "Earned (7 Days): $1.20, new".
  std::string out = capitalizeWords(label) + ": " + std::string(value);
  if (caption) out += ", " + *caption;
  return out;
}

std::vector<ChartPoint> normalizedPoints(const std::vector<double>& values, double width, double height) {
  // NaN needs its own test: its comparisons are all false, so std::clamp would hand it through
  // into the coordinates.
  const auto clamp = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
  std::vector<ChartPoint> out;
  if (values.empty()) return out;
  // A single value becomes a level line over the full width; the general formula would divide by
  // zero here.
  if (values.size() == 1) {
    const double y = (1 - clamp(values[0])) * height;
    return {{0, y}, {width, y}};
  }
  // Counts the gaps between points, so the last one lands exactly on the width. Values 0, 0.5 and
  // 1 in a 100 by 40 area give (0, 40), (50, 20) and (100, 0): y grows downwards, so a higher load
  // is a smaller y.
  const double n = static_cast<double>(values.size() - 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.push_back({static_cast<double>(i) * width / n, (1 - clamp(values[i])) * height});
  }
  return out;
}

long long percent(const std::vector<double>& values) {
  // The last value is the current one. NaN and infinity are caught because llround() has no
  // defined result for them; 0.42 gives 42.
  if (values.empty() || !std::isfinite(values.back())) return 0;
  return std::llround(values.back() * 100);
}

ThermalLook thermal(const std::optional<LiveTelemetry>& telemetry) {
  if (!telemetry) return {TV::text3, kEmDash};
  switch (telemetry->thermal) {
    case ThermalState::nominal: return {TV::positive, "cool"};
    case ThermalState::fair: return {TV::silver2, "warm"};
    case ThermalState::serious: return {TV::blue, "hot " + kEmDash + " auto-paused"};
    case ThermalState::critical: return {TV::negative, "very hot " + kEmDash + " auto-paused"};
  }
  return {TV::text3, kEmDash};
}

std::string dollars2(double amount) { return "$" + fixed(amount, 2); }

std::optional<std::string> jobWattsLine(double marginalWatts) {
  // Written as a negated comparison so that NaN also yields no line, along with zero and negative
  // values.
  if (!(marginalWatts > 0)) return std::nullopt;
  return fixed(marginalWatts, 0) + " W from jobs now";
}

// Maps a score of 0 to 1 onto 0 to 100: 0.874 becomes 87.
long long scoreNumber(double score) { return std::llround(score * 100); }

Band band(double score) {
  // The limits are inclusive and tested from the top, so their order matters: 0.70 is "Good", 0.69
  // is "Building".
  if (score >= 0.85) return {"Excellent", TV::positive};
  if (score >= 0.70) return {"Good", TV::blue};
  if (score >= 0.50) return {"Building", TV::silver2};
  return {"At risk", TV::negative};
}

bool meetsPayoutGate(const DeviceReliabilitySnapshot& s) {
  // The server's verdict, when there is one, settles it either way; the local thresholds stand in
  // only without it.
  if (s.serverMeetsPayoutGate) return *s.serverMeetsPayoutGate;
  return s.score >= 0.5 && s.goldenPasses >= 3;
}

std::string payoutGateNote(const DeviceReliabilitySnapshot& s) {
  // Comes first, so a frozen payout is explained even when the gate itself is met.
  if (s.payoutFrozen) {
    return "Payouts are on hold while this computer re-verifies. Keep it online " + kEmDash +
           " passing checks restores standing automatically.";
  }
  if (meetsPayoutGate(s)) return "This computer qualifies for payouts.";
  // An absent count, or one below 1, falls through to the sentence without a number, which avoids
  // promising payouts after "0 more" checks.
  if (s.checksNeeded && *s.checksNeeded >= 1) {
    return "Payouts unlock after " + std::to_string(*s.checksNeeded) + " more verification check" +
           (*s.checksNeeded == 1 ? "" : "s") + ". Keep this computer online " + kEmDash + " checks arrive automatically.";
  }
  return "Payouts unlock once this computer passes a few more verification checks. Keep it online " + kEmDash +
         " they arrive automatically.";
}

bool showsSeal(const DeviceReliabilitySnapshot& s) {
  // Like meetsPayoutGate(), but without a server verdict a frozen payout also withholds the seal.
  if (s.serverMeetsPayoutGate) return *s.serverMeetsPayoutGate;
  return !s.payoutFrozen && s.score >= 0.5 && s.goldenPasses >= 3;
}

std::string humanizedMacSummary(const std::optional<CapabilityProfile>& capability) {
  if (!capability) return kEmDash;
  std::string out = capability->chip;
  out += kMiddleDot + std::to_string(capability->memoryGB) + " GB memory";
  // What this computer has: no part it lacks is named (a computer without a
  // GPU shows no "0-core GPU").
  if (capability->cpu.logical > 0) out += kMiddleDot + std::to_string(capability->cpu.logical) + " CPU threads";
  if (capability->gpu.cores > 0) out += kMiddleDot + std::to_string(capability->gpu.cores) + "-core GPU";
  // One engine reads "1 media engine", two read "2 media engines", and none adds nothing.
  if (capability->media.engines > 0) {
    out += kMiddleDot + std::to_string(capability->media.engines) + " media engine" +
           (capability->media.engines == 1 ? "" : "s");
  }
  return out;
}

std::string emptyActiveTasksMessage(const AvailabilitySnapshot& availability, bool idleOnlyMode) {
  switch (availability.state) {
    case AvailabilityState::ready:
      // The mode changes the wording in this state only; the states below read the same in both
      // modes.
      return idleOnlyMode ? "Waiting for work. New jobs arrive when your computer is idle and on power."
                          : "Waiting for work. Balanced mode accepts jobs when your computer has room.";
    case AvailabilityState::running: return "Running work.";
    case AvailabilityState::pausedByUser:
      return "Paused by you. Press Resume when you want this computer to accept work again.";
    case AvailabilityState::onBattery: return "Paused on battery. Plug in to accept work.";
    case AvailabilityState::thermalPressure: return "Paused while your computer cools down.";
    case AvailabilityState::outsideHours: return "Paused outside your scheduled hours.";
    case AvailabilityState::sleepingOrUnreachable: return "Offline or asleep. Jobs resume after the app reconnects.";
    case AvailabilityState::updateRequired:
      return "Earnings are paused until Tolvane updates. Active jobs may finish, but no new jobs will be accepted.";
    case AvailabilityState::highUserLoad:
    case AvailabilityState::diskUnencrypted:
    // These states have no fixed sentence here, so the reason carried by the snapshot is shown.
    case AvailabilityState::sensitiveStorageUnprotected: return availability.reason;
  }
  return availability.reason;
}

std::string shortTaskId(const std::string& id) { return id.size() <= 8 ? id : id.substr(0, 8); }

std::string relativeTime(exec::WallTime at, exec::WallTime now) {
  const double s = std::chrono::duration<double>(now - at).count();
  // Also covers a time later than now, whose difference is negative.
  if (s < 10) return "just now";
  if (s < 60) return std::to_string(static_cast<long long>(s)) + "s ago";
  // Whole units are cut off, not rounded: 119 seconds give "1m ago". Hours are the largest unit,
  // so 90000 seconds give "25h ago".
  if (s < 3600) return std::to_string(static_cast<long long>(s / 60)) + "m ago";
  return std::to_string(static_cast<long long>(s / 3600)) + "h ago";
}

TV::Color activityTint(ActivityLog::Kind kind) {
  switch (kind) {
    case ActivityLog::Kind::started: return TV::text2;
    case ActivityLog::Kind::completed: return TV::text;
    case ActivityLog::Kind::failed: return TV::negative;
    case ActivityLog::Kind::paused: return TV::silver2;
    case ActivityLog::Kind::resumed: return TV::text;
    case ActivityLog::Kind::connected: return TV::text;
    case ActivityLog::Kind::disconnected: return TV::negative;
    case ActivityLog::Kind::info: return TV::text2;
  }
  return TV::text2;
}

std::string currency(const Decimal& amount, std::string_view locale) {
  UErrorCode status = U_ZERO_ERROR;
  // The exact decimal, not a double, so half-even rounding sees the real digits.
  const std::string digits = amount.toString();
  // Built from text, the number keeps its decimal digits in ICU. Digits that cannot be parsed set
  // status and end in the fallback amount.
  icu::Formattable number(icu::StringPiece(digits.data(), static_cast<int32_t>(digits.size())), status);
  if (U_FAILURE(status)) return "$0.00";
  return formatDollars(number, locale).value_or("$0.00");
}

// For amounts that were calculated as doubles, such as the net figure in afterElectricity().
std::string currency(double amount, std::string_view locale) {
  return formatDollars(icu::Formattable(amount), locale).value_or("$0.00");
}

std::string payoutDate(exec::WallTime at, std::string_view locale) {
  UErrorCode status = U_ZERO_ERROR;
  // The pattern fixes the order, month before day, in every locale; the locale supplies the
  // month's name. The day is that of ICU's default time zone.
  icu::SimpleDateFormat formatter(u"MMM d", localeFor(locale), status);
  if (U_FAILURE(status)) return "";
  // ICU takes a date as a double holding milliseconds since the Unix epoch.
  const double millis = std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
  icu::UnicodeString out;
  formatter.format(millis, out);
  return utf8(out);
}

std::string payoutStatus(std::string_view status) {
  // Matching ignores case; the lower-cased copy is used for the comparisons only.
  const std::string lower = unicode::toLower(status);
  if (lower == "paid") return "PAID";
  if (lower == "pending" || lower == "transferring" || lower == "paying_out") return "ON THE WAY";
  if (lower == "transfer_failed" || lower == "payout_failed" || lower == "failed") return "NEEDS ATTENTION";
  if (lower == "needs_review") return "UNDER REVIEW";
  if (lower == "skipped_not_payable") return "HELD";
  if (lower == "skipped_agreement_pending") return "ACCEPT AGREEMENT";
  if (lower == "skipped_below_minimum") return "ROLLED FORWARD";
  if (lower == "skipped_no_stripe") return "SET UP PAYOUTS";
  std::string words(status);
  // A status not listed above is still shown readably: "on_review_list" becomes "ON REVIEW LIST".
  std::replace(words.begin(), words.end(), '_', ' ');
  return upper(words);
}

std::string holdNotice(const EarningsSummary& summary, std::string_view locale) {
  const std::string amount = currency(summary.heldUSD, locale);
  // This is the one reason the owner can clear by accepting something, so it gets its own text.
  // Any other reason, or none, gets the general one.
  if (summary.payoutHoldReason == "provider_agreement") {
    return amount + " is on hold until you accept the Provider Agreement " + kEmDash +
           " open it from the banner at the top of this window. Nothing is lost: it rolls forward and is included in "
           "your next payout after you accept.";
  }
  return amount + " is on hold until this computer qualifies for payouts " + kEmDash +
         " it needs to pass a few verified spot-checks, with no holds open. It rolls forward automatically; see the "
         "Dashboard reliability card for where you stand.";
}

AfterElectricity afterElectricity(const EnergyFigures& energy, const Decimal& gross7USD, std::string_view locale) {
  AfterElectricity out;
  // There are three outcomes: without a tariff all stays empty, with a tariff but no job energy
  // just storedRate may be set, and otherwise populated is true and the figures are filled in.
  if (!energy.hasTariff) return out;
  // The negation sends NaN this way too, so it never reaches the figures below.
  if (!(energy.attributableKWh7 > 0)) {
    if (energy.currentRateUSDPerKWh) {
      out.storedRate = "Your current rate is $" + fixed(*energy.currentRateUSDPerKWh, 3) + "/kWh" +
                       (energy.timeOfUse ? " " + kEmDash + " it varies by hour on your plan" : std::string()) +
                       ". The power cost of your jobs shows here once this computer has run some.";
    }
    return out;
  }
  out.populated = true;
  const double gross = gross7USD.toDouble();
  // Taken from the unrounded values and rounded only for display. Earnings of 5.00 against a cost
  // of 6.25 give -1.25, and netNegative is set.
  const double net = gross - energy.costUSD7;
  out.gross = currency(gross, locale);
  out.cost = kMinus + currency(energy.costUSD7, locale);
  out.net = currency(net, locale);
  out.netNegative = net < 0;
  // The rate is optional even with a tariff; without it the sentence stays empty while the amounts
  // are still shown.
  if (energy.currentRateUSDPerKWh) {
    out.rateSentence = fixed(energy.attributableKWh7, 2) +
                       " kWh of extra draw over the last 7 days, priced at your current rate of $" +
                       fixed(*energy.currentRateUSDPerKWh, 3) + "/kWh" +
                       (energy.timeOfUse ? " " + kEmDash + " which varies by hour on your plan" : std::string()) + ".";
  }
  out.powerNote = energy.isMeasured
                      ? "Power is measured on this computer and counts only the extra draw while jobs were running, above "
                        "its normal idle. Earnings cover your whole account " +
                            kEmDash + " if you run more than one computer, this understates your total power cost."
                      : std::string("Power is estimated from this computer's chip; its sensors aren't readable here. Treat "
                                    "the net figure as a rough guide.");
  return out;
}

}  // namespace DashboardModel
}  // namespace tolvane
