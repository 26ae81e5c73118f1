/*
 * Turns run settings, typed prices and account records into the texts, colours and edited settings
 * that the page shows or saves. The functions keep no state between calls, so each result follows
 * from the arguments, except that installedLanguagePacks reads a folder. Missing or unknown input
 * mostly gets a wording or an empty optional of its own instead of an exception. The schedule
 * setters change the config they are handed, while withOffPeakSchedule returns a changed copy;
 * saving either is left to the caller.
 */
#include "app/ui/settings_model.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/workload_labels.h"

namespace tolvane::SettingsRules {

std::string hourLabel(std::int64_t hour) {
  // The remainder keeps the sign in C++, hence the second step: -1 gives -1, then 23, so "11pm";
  // 24 gives 0, so "12am".
  const std::int64_t h = ((hour % 24) + 24) % 24;
  if (h == 0) return "12am";
  if (h == 12) return "12pm";
  return h < 12 ? std::to_string(h) + "am" : std::to_string(h - 12) + "pm";
}

bool scheduleEnabled(const RoutineConfig& config) { return config.scheduledWindow && config.scheduledWindow->enabled; }
// Without a window the default is only reported, not stored; reading the pickers leaves the config
// unchanged.
std::int64_t scheduleStart(const RoutineConfig& config) {
  return config.scheduledWindow ? config.scheduledWindow->startHour : kDefaultQuietStart;
}
std::int64_t scheduleEnd(const RoutineConfig& config) {
  return config.scheduledWindow ? config.scheduledWindow->endHour : kDefaultQuietEnd;
}
// Switching off keeps the window and its hours, so switching on again brings them back. Even
// switching off creates a disabled window when there was none, after which the hour setters take
// effect.
void setScheduleEnabled(RoutineConfig& config, bool on) {
  if (!config.scheduledWindow) config.scheduledWindow = RoutineConfig::ScheduleWindow{false, kDefaultQuietStart, kDefaultQuietEnd};
  config.scheduledWindow->enabled = on;
}
void setScheduleStart(RoutineConfig& config, std::int64_t hour) {
  if (config.scheduledWindow) config.scheduledWindow->startHour = hour;
}
// The end hour itself lies outside the window: with 9 to 17, work is admitted at 16 and refused at
// 17.
void setScheduleEnd(RoutineConfig& config, std::int64_t hour) {
  if (config.scheduledWindow) config.scheduledWindow->endHour = hour;
}

std::string runtimeTitle(const std::string& workloadId) {
  const auto& table = WorkloadLabels::table();
  if (auto found = table.find(workloadId); found != table.end()) return found->second.title;
  // Words are delimited by white space only, as a capitalised sentence would be.
  std::string title = workloadId;
  bool wordStart = true;
  for (char& c : title) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes above 127.
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      wordStart = true;
      continue;
    }
    c = static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
    wordStart = false;
  }
  // Done after the capitalising, so an underscore does not start a word: "audio_clean up" becomes
  // "Audio clean Up".
  std::replace(title.begin(), title.end(), '_', ' ');
  return title;
}

std::optional<double> parsePrice(std::string_view typed) {
  // Either character goes in any mix, so "$ 0.17 " leaves "0.17".
  const auto strip = [](char c) { return c == ' ' || c == '$'; };
  while (!typed.empty() && strip(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && strip(typed.back())) typed.remove_suffix(1);
  if (typed.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), value);
  // The whole text must be consumed: "0.17/kWh" stops early and is refused, as is "0,17", since
  // from_chars reads only a point whatever the locale. It also accepts "inf" and "nan", which the
  // finite check turns away.
  if (ec != std::errc() || end != typed.data() + typed.size() || !std::isfinite(value)) return std::nullopt;
  if (!(value > 0 && value < 10)) return std::nullopt;
  return value;
}

// Sets exactly one of tariff and error. In time-of-use mode the flat field is ignored, and
// otherwise the peak fields are, so leftover text in the unused fields cannot block the entry.
ManualRateOutcome manualTariff(const ManualRate& entry, Instant now) {
  if (entry.timeOfUse) {
    const auto peak = parsePrice(entry.peak);
    // The off-peak text is parsed only after a valid peak; one shared sentence covers a failure of
    // either.
    const auto offPeak = peak ? parsePrice(entry.offPeak) : std::nullopt;
    if (!peak || !offPeak) return {std::nullopt, std::string(kBothPricesError)};
    return {ElectricityTariff::manualTimeOfUse(*peak, *offPeak, entry.peakStart, entry.peakEnd, entry.peakWeekends, now),
            std::nullopt};
  }
  const auto flat = parsePrice(entry.flat);
  if (!flat) return {std::nullopt, std::string(kFlatPriceError)};
  ElectricityTariff tariff;
  tariff.source = RateSource::manual;
  tariff.utilityName.clear();
  tariff.tariffName = "Your rate";
  tariff.averageUSDPerKWh = *flat;
  tariff.fetchedAt = now;
  return {tariff, std::nullopt};
}

std::string dollars3(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "$%.3f", value);
  return buffer;
}

// With hours 23 to 6 and a saving of 40 this reads "Your cheapest hours are 11pm–6am — 40% below
// peak."
std::string cheapestHoursText(const CheapestWindow& window) {
  return "Your cheapest hours are " + hourLabel(window.startHour) + "\xE2\x80\x93" + hourLabel(window.endHour) +
         " \xE2\x80\x94 " + std::to_string(window.savingsVsPeakPercent) + "% below peak.";
}

// Replaces the whole window, so hours set earlier are lost. Campus mode is cleared as a plain
// field, which leaves the other run settings, such as idleOnlyMode, as they were.
RoutineConfig withOffPeakSchedule(RoutineConfig config, const CheapestWindow& window) {
  config.scheduledWindow = RoutineConfig::ScheduleWindow{true, window.startHour, window.endHour};
  config.campusMode = false;
  return config;
}

// The first match wins: enabled payouts outrank enabled charges, and outstanding requirements show
// only when neither is enabled. An absent status reads the same as having no account.
Pill payoutStatus(const std::optional<ConnectStatusResponse>& status) {
  if (!status || !status->hasAccount) return {"Not connected", TV::text3};
  if (status->payoutsEnabled) return {"Active \xC2\xB7 payouts enabled", TV::positive};
  if (status->chargesEnabled) return {"Active \xC2\xB7 receiving earnings", TV::positive};
  if (!status->requirementsDue.empty()) return {"Action needed on Stripe", TV::text2};
  return {"Pending verification", TV::text2};
}

std::string payoutButtonTitle(const std::optional<ConnectStatusResponse>& status) {
  if (status && (status->chargesEnabled || status->payoutsEnabled)) return "Manage on Stripe";
  if (status && status->hasAccount) return "Finish payout setup";
  return "Set up payouts";
}

// Matching is exact and case-sensitive; a state not listed here reads as not yet evaluated.
std::string trustStateLabel(const std::string& trustState) {
  if (trustState == "vetted") return "Vetted";
  if (trustState == "quarantined") return "Quarantined";
  if (trustState == "probation") return "Building history";
  if (trustState == "community") return "Community";
  return "Needs evaluation";
}

// "community" and unlisted states share the neutral colour, so only the label tells them apart.
TV::Color trustStateColor(const std::string& trustState) {
  if (trustState == "vetted") return TV::positive;
  if (trustState == "quarantined") return TV::negative;
  if (trustState == "probation") return TV::blue;
  return TV::text2;
}

namespace {
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

// A status wins whatever `checked` says. Without one, a finished check gives "UNAVAILABLE", and
// before that there is no pill, so the card does not report a failure too early.
std::optional<Pill> evaluatorPill(const std::optional<ProviderTrustStatusResponse>& status, bool checked) {
  if (status) {
    if (status->evaluatorMode == "enforcing") return Pill{"ENFORCING", TV::positive};
    return Pill{upper(status->evaluatorMode), TV::text3};
  }
  if (checked) return Pill{"UNAVAILABLE", TV::text3};
  return std::nullopt;
}

std::optional<std::int64_t> roundedWhole(double value) {
  const double rounded = std::round(value);  // halves away from zero
  // Converting a double outside the 64-bit range is undefined, so the bounds sit slightly inside
  // the limit of about 9.223e18. NaN and infinities fail the finite test.
  if (!std::isfinite(rounded) || rounded < -9.2e18 || rounded > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

// A reliability of 0.987 shows as "99%"; one that cannot be rounded shows a dash before the
// percent sign. An id shorter than eight characters is used whole.
std::string deviceLine(const ProviderTrustDevice& device) {
  const auto percent = roundedWhole(device.reliability * 100);
  return "Computer " + device.deviceId.substr(0, 8) + " \xC2\xB7 reliability " +
         (percent ? std::to_string(*percent) : std::string("\xE2\x80\x94")) + "%";
}

// The order sets what the owner sees: a quarantine reason first, then blockers, then the vetted
// text. A quarantined device without a reason falls through to its blockers, and a vetted one with
// blockers shows those instead of the vetted text.
std::optional<std::pair<std::string, TV::Color>> deviceExplanation(const ProviderTrustDevice& device) {
  if (device.trustState == "quarantined" && device.quarantineReason && !device.quarantineReason->empty()) {
    return std::pair{*device.quarantineReason, TV::negative};
  }
  if (!device.trustBlockers.empty()) {
    std::string joined;
    for (const auto& blocker : device.trustBlockers) joined += (joined.empty() ? "" : " \xC2\xB7 ") + blocker;
    return std::pair{joined, TV::text2};
  }
  if (device.trustState == "vetted") {
    return std::pair{std::string("This computer currently meets the automatic trust policy. Status expires and is "
                                 "re-evaluated continuously."),
                     TV::text2};
  }
  return std::nullopt;
}

std::string sandboxFact(std::string_view appSandboxed) {
  if (appSandboxed == "pass") return "Runs inside a Flatpak or Snap sandbox.";
  if (appSandboxed == "fail") return "Runs outside an app sandbox (not a Flatpak or Snap install).";
  return "Not measured yet.";
}

// Anything but "on" or "off", including an empty value, reads as unknown, so a failed measurement
// is not shown as unencrypted.
std::string diskEncryptionFact(std::string_view fileVault) {
  if (fileVault == "on") return "On: the data volume sits on an encrypted (LUKS) device.";
  if (fileVault == "off") return "Off: the data volume is not on an encrypted (LUKS) device.";
  return "Unknown: the data volume's encryption could not be read.";
}

// The name decides first: authorized without a name means attention is needed, and a name alone is
// enough for the positive pill. directoryStatus follows the same order.
Pill bundleStatus(const ToolGuestStorageState& state) {
  if (state.bundleName) return {"BUNDLE AUTHORIZED", TV::positive};
  if (state.bundleAuthorized) return {"NEEDS ATTENTION", TV::text2};
  return {"NOT AUTHORIZED", TV::text3};
}

Pill directoryStatus(const ToolGuestStorageState& state) {
  if (state.directoryName) return {"DIRECTORY AUTHORIZED", TV::positive};
  if (state.directoryAuthorized) return {"NEEDS ATTENTION", TV::text2};
  return {"NOT AUTHORIZED", TV::text3};
}

std::vector<LanguagePack> installedLanguagePacks(const std::filesystem::path& modesFolder) {
  std::vector<LanguagePack> packs;
  std::error_code error;
  // With the error code a missing or unreadable folder yields an empty list instead of throwing.
  std::filesystem::directory_iterator it(modesFolder, error);
  if (error) return packs;
  // A folder of a few hundred modes at most; stop at a sane bound all the same.
  constexpr std::size_t kMaxEntries = 4096;
  // Counts every entry looked at, not just the packs kept, so the bound limits the work done.
  std::size_t seen = 0;
  for (; it != std::filesystem::directory_iterator() && seen < kMaxEntries; it.increment(error), ++seen) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (it->path().extension() != ".mode") continue;
    const std::string stem = it->path().stem().string();
    std::string_view target;
    // Only modes from English pass: "en-es.mode" gives "es", while "es-en.mode" is skipped. The
    // view points into `stem`, which lives until the end of this round.
    if (stem.rfind("en-", 0) == 0) target = std::string_view(stem).substr(3);
    else if (stem.rfind("eng-", 0) == 0) target = std::string_view(stem).substr(4);
    else continue;
    // Two or three lowercase letters only, so "en-es-anmor" is dropped because its target is
    // "es-anmor".
    const bool plain = (target.size() == 2 || target.size() == 3) &&
                       std::all_of(target.begin(), target.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!plain) continue;  // debugging modes and variants
    const std::string code(target);
    if (code == "en" || code == "eng") continue;
    // "ca" and "cat" name one language: the first mode found wins.
    const icu::Locale locale(code.c_str());
    const std::string iso3 = locale.getISO3Language();
    const auto same = [&](const LanguagePack& p) {
      // The empty check matters: ICU gives an empty ISO code for languages it does not know, and
      // two unknown ones would otherwise count as the same.
      return p.code == code || (!iso3.empty() && iso3 == icu::Locale(p.code.c_str()).getISO3Language());
    };
    if (std::any_of(packs.begin(), packs.end(), same)) continue;
    icu::UnicodeString display;
    locale.getDisplayLanguage(icu::Locale::getEnglish(), display);
    std::string text;
    display.toUTF8String(text);
    // The code stands in when ICU has no English name for it.
    packs.push_back({code, text.empty() || text == code ? code : text});
  }
  // Compares with case folded; packs with equal names keep the order in which the folder listed
  // them.
  std::stable_sort(packs.begin(), packs.end(), [](const LanguagePack& a, const LanguagePack& b) {
    return icu::UnicodeString::fromUTF8(a.name).caseCompare(icu::UnicodeString::fromUTF8(b.name), U_FOLD_CASE_DEFAULT) < 0;
  });
  return packs;
}

}  // namespace tolvane::SettingsRules
