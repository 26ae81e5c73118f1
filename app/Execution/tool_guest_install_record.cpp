/*
 * Reads the JSON record of how a tool guest was installed and returns it only when it passes three
 * gates in order: exact key set, machine policy, then build, system and date formats. Values are
 * converted between the first and second gate, so a wrong type surfaces as a JSON error before a
 * policy message can. The caller supplies the real disk image size, which the record has to match.
 */
#include "app/Execution/tool_guest_install_record.h"

#include <array>
#include <regex>

#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

// The schema check compares the object's size with this list and then looks up each name, so a key
// added here must also be read in decodeAndValidate.
constexpr std::array<std::string_view, 10> kKeys = {
    "version",   "restore_build_version", "restore_operating_system_version", "disk_bytes",
    "cpu_count", "memory_bytes",          "network_device_count",             "directory_share_count",
    "socket_device_count", "installed_at"};

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

const json::Json& member(const json::Json& object, std::string_view key) {
  return object.at(std::string(key));
}

std::string stringMember(const json::Json& object, std::string_view key) {
  return json::asString(member(object, key), key);
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

ToolGuestBundleError::ToolGuestBundleError(const std::string& message)
    : DomainError(std::string(kDomain), 1, std::string(kPrefix) + message), message_(message) {}

bool isInternetDateTime(std::string_view text) {
  // Groups 8 and 9 take part only when a numeric offset is present: "+02:00" gives 02 and 00,
  // while "Z" leaves both unmatched.
  static const std::regex kForm(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|[+-](\d{2}):(\d{2}))$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, kForm)) return false;
  const auto number = [&](int i) { return std::stoi(m[i].str()); };
  const int year = number(1), month = number(2), day = number(3);
  if (month < 1 || month > 12 || day < 1) return false;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February 2024 gives 28 + 1 = 29 days; 2025 stays at 28, and so does 1900, divisible by 100 but
  // not by 400.
  const int days = kDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
  if (day > days || number(4) > 23 || number(5) > 59 || number(6) > 59) return false;
  // The matched test must come first, because std::stoi throws on the empty text of an unmatched
  // group.
  if (m[8].matched && (number(8) > 23 || number(9) > 59)) return false;
  return true;
}

ToolGuestInstallRecord ToolGuestInstallRecord::decodeAndValidate(std::string_view bytes, std::uint64_t diskImageBytes) {
  const json::Json object = json::parse(bytes);
  // Equal size plus the presence of all ten distinct names leaves no room for an extra key.
  if (!object.is_object() || object.size() != kKeys.size())
    throw ToolGuestBundleError("InstallRecord.json has an unexpected schema");
  for (const auto key : kKeys)
    if (!object.contains(std::string(key))) throw ToolGuestBundleError("InstallRecord.json has an unexpected schema");

  ToolGuestInstallRecord record;
  record.version = stringMember(object, "version");
  record.restoreBuildVersion = stringMember(object, "restore_build_version");
  record.restoreOperatingSystemVersion = stringMember(object, "restore_operating_system_version");
  record.diskBytes = json::asInt<std::uint64_t>(member(object, "disk_bytes"), "disk_bytes");
  record.cpuCount = json::asInt<std::int64_t>(member(object, "cpu_count"), "cpu_count");
  record.memoryBytes = json::asInt<std::uint64_t>(member(object, "memory_bytes"), "memory_bytes");
  record.networkDeviceCount = json::asInt<std::int64_t>(member(object, "network_device_count"), "network_device_count");
  record.directoryShareCount =
      json::asInt<std::int64_t>(member(object, "directory_share_count"), "directory_share_count");
  record.socketDeviceCount = json::asInt<std::int64_t>(member(object, "socket_device_count"), "socket_device_count");
  record.installedAt = stringMember(object, "installed_at");

  // Bounds are inclusive: 4 and 64 CPUs pass, 3 and 65 fail. Memory must also be whole MiB, so 4
  // GiB + 1 byte fails although it is in range.
  const bool policy = record.version == kVersion && record.networkDeviceCount == 0 &&
                      record.directoryShareCount == 0 && record.socketDeviceCount == 1 && record.cpuCount >= 4 &&
                      record.cpuCount <= 64 && record.memoryBytes >= 4 * kGiB && record.memoryBytes <= 64 * kGiB &&
                      record.memoryBytes % kMiB == 0 && record.diskBytes == diskImageBytes && diskImageBytes % 512 == 0;
  if (!policy) throw ToolGuestBundleError("the install record violates the no-network VM policy");

  // Accepts "24A335" and "25A5279m", but not "24a335"; the system version needs three numeric
  // parts, so "15.1" fails.
  static const std::regex kBuild("^[0-9]{2}[A-Z][0-9]{2,4}[a-z]?$");
  static const std::regex kSystem(R"(^[0-9]+\.[0-9]+\.[0-9]+$)");
  if (!std::regex_match(record.restoreBuildVersion, kBuild) ||
      !std::regex_match(record.restoreOperatingSystemVersion, kSystem) || !isInternetDateTime(record.installedAt))
    throw ToolGuestBundleError("the install record has invalid provenance fields");
  return record;
}

}  // namespace tolvane
