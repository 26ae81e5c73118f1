/*
 * Checks the install record rules by starting from one record that passes, changing a single
 * value, and comparing the resulting message with the expected one. An empty message stands for
 * success. Records travel through real JSON text, so parsing is exercised together with the rules,
 * and malformed values are expected to escape as JSON errors instead of messages.
 */
#include "app/Execution/tool_guest_install_record.h"

#include <gtest/gtest.h>

#include "platform/json/strict_json.h"

namespace tolvane {
namespace tool_guest_install_record_test {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;
// 96 GiB is a multiple of 512, so the default size meets the sector rule.
constexpr std::uint64_t kDisk = 96 * kGiB;

// The CPU count sits on its lower bound of 4, so this record also covers that edge.
json::Json goodRecord() {
  return json::Json{{"version", "tv-tool-guest-install-v1"},
                    {"restore_build_version", "24A335"},
                    {"restore_operating_system_version", "15.1.0"},
                    {"disk_bytes", kDisk},
                    {"cpu_count", 4},
                    {"memory_bytes", 8 * kGiB},
                    {"network_device_count", 0},
                    {"directory_share_count", 0},
                    {"socket_device_count", 1},
                    {"installed_at", "2025-01-31T12:00:00Z"}};
}

// These repeat the texts thrown by decodeAndValidate word for word; a change of wording there must
// be made here too.
const std::string kSchema = "InstallRecord.json has an unexpected schema";
const std::string kPolicy = "the install record violates the no-network VM policy";
const std::string kProvenance = "the install record has invalid provenance fields";

// "" when the record passes, else the bundle error's message.
std::string outcome(const json::Json& record, std::uint64_t disk = kDisk) {
  // Only bundle errors are turned into text. A JsonError passes through, which the malformed-value
  // test depends on.
  try {
    ToolGuestInstallRecord::decodeAndValidate(json::dump(record), disk);
    return "";
  } catch (const ToolGuestBundleError& error) {
    EXPECT_EQ(std::string(error.what()), "Tool Executor VM bundle is not trusted: " + error.message());
    return error.message();
  }
}

// Replaces the value of a present key or adds a new one, so the same helper builds the "eleventh
// key" case.
json::Json with(const char* key, json::Json value) {
  auto record = goodRecord();
  record[key] = std::move(value);
  return record;
}

TEST(ToolGuestInstallRecordTest, RulesHoldAtTheirExactBoundaries) {
  struct Case {
    const char* name;
    json::Json record;
    std::uint64_t disk;
    std::string expected;
  };
  auto withoutKey = goodRecord();
  withoutKey.erase("installed_at");
  // Each refused case should break one rule alone. "disk differs from record" adds 512 so the size
  // is still whole sectors and only equality fails; "disk not sectors" changes both sizes by 1 so
  // they agree and only the division fails.
  const Case cases[] = {
      {"good", goodRecord(), kDisk, ""},
      {"eleventh key", with("note", "x"), kDisk, kSchema},
      {"missing key", withoutKey, kDisk, kSchema},
      {"later version", with("version", "tv-tool-guest-install-v2"), kDisk, kPolicy},
      {"network device", with("network_device_count", 1), kDisk, kPolicy},
      {"shared folder", with("directory_share_count", 1), kDisk, kPolicy},
      {"no socket", with("socket_device_count", 0), kDisk, kPolicy},
      {"cpu 3", with("cpu_count", 3), kDisk, kPolicy},
      {"cpu 64", with("cpu_count", 64), kDisk, ""},
      {"cpu 65", with("cpu_count", 65), kDisk, kPolicy},
      {"memory 4 GiB", with("memory_bytes", 4 * kGiB), kDisk, ""},
      {"memory 64 GiB", with("memory_bytes", 64 * kGiB), kDisk, ""},
      {"memory 64 GiB + 1 MiB", with("memory_bytes", 64 * kGiB + kMiB), kDisk, kPolicy},
      {"memory 4 GiB + 1", with("memory_bytes", 4 * kGiB + 1), kDisk, kPolicy},
      {"disk differs from record", goodRecord(), kDisk + 512, kPolicy},
      {"disk not sectors", with("disk_bytes", kDisk + 1), kDisk + 1, kPolicy},
      {"two-part system", with("restore_operating_system_version", "15.1"), kDisk, kProvenance},
      {"beta build", with("restore_build_version", "25A5279m"), kDisk, ""},
      {"lower-case build", with("restore_build_version", "24a335"), kDisk, kProvenance},
      {"fractional seconds", with("installed_at", "2025-01-31T12:00:00.5Z"), kDisk, kProvenance},
      {"offset date", with("installed_at", "2025-01-31T12:00:00+02:00"), kDisk, ""},
      {"no such day", with("installed_at", "2025-02-29T12:00:00Z"), kDisk, kProvenance},
      {"leap day", with("installed_at", "2024-02-29T12:00:00Z"), kDisk, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.record, c.disk), c.expected) << c.name;
}

TEST(ToolGuestInstallRecordTest, MalformedValuesAreJsonErrors) {
  EXPECT_THROW(outcome(with("cpu_count", "4")), json::JsonError);
  EXPECT_THROW(outcome(with("memory_bytes", -1)), json::JsonError);
  EXPECT_THROW(outcome(with("version", 1)), json::JsonError);
  // Called directly because outcome dumps a JSON value, which can't produce the unfinished text
  // "{".
  EXPECT_THROW(ToolGuestInstallRecord::decodeAndValidate("{", kDisk), json::JsonError);
  // An empty array is well-formed JSON, so it gets past the parser and is refused by the schema
  // check instead.
  EXPECT_EQ(outcome(json::Json::array()), kSchema);
}

}  // namespace tool_guest_install_record_test
}  // namespace tolvane
