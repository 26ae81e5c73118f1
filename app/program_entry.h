// The program's entry: looks for one self-test switch before anything else
// exists, runs that one check headless and answers its exit status; without a
// switch it starts the app. A self-test process never creates the view model,
// reads the stored sign-in or connects.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::ProgramEntry {

// In the order they are looked at: the first present one decides, wherever it
// stands on the command line.
enum class SelfTestSwitch {
  signedModality,
  runners,
  modelWorkerAuthorization,
  xpcReuse,
  lanes,
  sealedXpc,
  modelAdmission,
  fileVault,
  sensitiveStorage,
  controlPlane,
};

struct SwitchEntry {
  SelfTestSwitch id;
  std::string_view text;
  // Task-mode checks run off the main thread while the main thread keeps its
  // run loop; direct checks run on the main thread.
  bool taskMode;
  // The name `tolvane --help` lists and that is taken as well, where `text`
  // names a part of another platform; empty: `text` is listed.
  std::string_view listed = {};
};

const std::vector<SwitchEntry>& switchTable();

// The switches as `tolvane --help` lists them, in the table's order.
std::vector<std::string_view> listedSwitches();

// Whole-argument, case-sensitive match of a switch's text or listed name:
// "--selftest-lanes=1" or "--SELFTEST-LANES" match nothing.
std::optional<SelfTestSwitch> selectSwitch(const std::vector<std::string>& arguments);

// The exit status of a check that counted `failures`: 0 only when nothing
// failed, else the count capped at 125 so that it never wraps to 0 (256
// failures) nor reads as a shell's "not executable"/"not found"/signal status.
int exitStatusForFailures(long long failures) noexcept;

// The production control-plane base URL this build carries.
std::string productionControlPlaneBaseUrl();

// The two direct checks that live in the entry; each writes its verdict and
// answers the exit status.
int runSensitiveStorageCheck(std::ostream& out, std::ostream& err);
int runControlPlaneReport(std::ostream& out);

// Runs the entry: a self-test switch's check, or `startApp` (whose status is
// answered). `arguments` excludes the program name.
int run(const std::vector<std::string>& arguments, const std::function<int()>& startApp);

}  // namespace tolvane::ProgramEntry
