/*
 * Turns the command line into one decision and one exit status. The arguments are matched against
 * a fixed table; a hit picks a row, and that row's taskMode flag sends the check either to a
 * worker thread with the main loop running, or straight to a call on the calling thread. Without a
 * hit the caller's start function takes over. Checks answer with an int that is passed up
 * unchanged, so each branch must already hold a valid process status.
 */
#include "app/program_entry.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/Capability/lane_availability.h"
#include "app/Execution/selftest_sealed_xpc.h"
#include "app/Execution/selftest_xpc_reuse_command.h"
#include "app/Models/model_admission_report.h"
#include "app/Models/selftest_model_worker_authorization.h"
#include "app/Networking/control_plane_environment.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/selftest_lanes.h"
#include "app/Runners/selftest_runners.h"
#include "app/Security/disk_encryption_status.h"
#include "platform/defaults/defaults.h"
#include "platform/exec/clock.h"
#include "platform/storage/sensitive_storage_policy.h"

namespace tolvane::ProgramEntry {
namespace asio = boost::asio;

const std::vector<SwitchEntry>& switchTable() {
  // Row order is precedence, since selectSwitch stops at the first row that matches. Keep ids
  // unique, because run finds the row again by id, and begin both names with two dashes, because
  // givenName cuts off two characters.
  static const std::vector<SwitchEntry> table{
      {SelfTestSwitch::signedModality, "--selftest-signed-modality", true},
      {SelfTestSwitch::runners, "--selftest-runners", true},
      {SelfTestSwitch::modelWorkerAuthorization, "--selftest-model-worker-authorization", true},
      {SelfTestSwitch::xpcReuse, "--selftest-xpc-reuse", true, "--selftest-service-reuse"},
      {SelfTestSwitch::lanes, "--selftest-lanes", true},
      {SelfTestSwitch::sealedXpc, "--selftest-sealed-xpc", true, "--selftest-sealed-service"},
      {SelfTestSwitch::modelAdmission, "--selftest-model-admission", false},
      {SelfTestSwitch::fileVault, "--selftest-filevault", false, "--selftest-disk-encryption"},
      {SelfTestSwitch::sensitiveStorage, "--selftest-sensitive-storage", false},
      {SelfTestSwitch::controlPlane, "--selftest-control-plane", false},
  };
  return table;
}

std::vector<std::string_view> listedSwitches() {
  std::vector<std::string_view> names;
  for (const auto& entry : switchTable()) names.push_back(entry.listed.empty() ? entry.text : entry.listed);
  return names;
}

namespace {
bool given(std::string_view name, const std::vector<std::string>& arguments) {
  // Rows without a listed name hold an empty view. Without the emptiness test, an empty argument
  // on the command line would equal it and select the first such row, signedModality.
  return !name.empty() && std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}
}  // namespace

std::optional<SelfTestSwitch> selectSwitch(const std::vector<std::string>& arguments) {
  for (const auto& entry : switchTable()) {
    if (given(entry.text, arguments) || given(entry.listed, arguments)) return entry.id;
  }
  return std::nullopt;
}

int exitStatusForFailures(long long failures) noexcept {
  if (failures <= 0) return 0;
  // The cap is applied while the count is still a long long. Casting first would cut 1LL << 40
  // down to 0 and report success; this way it gives 125.
  return static_cast<int>(std::min<long long>(failures, 125));
}

std::string productionControlPlaneBaseUrl() {
  return "https://" + std::string(ControlPlaneEnvironment::kDeploymentApiHost);
}

int runSensitiveStorageCheck(std::ostream& out, std::ostream& err) {
  try {
    TaskScratch::assertDefaultStorageEligible();
    // temp_directory_path throws when the folder does not exist, so a missing TMPDIR target ends
    // in the same fail verdict as a refused folder.
    SensitiveStoragePolicy::validateCustomerWritableDirectory(std::filesystem::temp_directory_path());
  } catch (...) {
    // The reason is deliberately not printed: the verdict is the contract.
    err << "selftest-sensitive-storage: fail\n" << std::flush;
    return 1;
  }
  out << "selftest-sensitive-storage: pass\n" << std::flush;
  return 0;
}

int runControlPlaneReport(std::ostream& out) {
  out << "selftest-control-plane: production " << productionControlPlaneBaseUrl() << "\n" << std::flush;
  return 0;
}

namespace {

int runTaskCheck(SelfTestSwitch which, const std::vector<std::string>& arguments) {
  const std::shared_ptr<exec::Clock> clock = exec::systemClock();
  TrustedDownload::installShared(clock);
  switch (which) {
    case SelfTestSwitch::signedModality:
      std::cerr << "signed-modality-canary: requires a separately compiled staging build\n" << std::flush;
      return 2;
    case SelfTestSwitch::runners:
      return RunnerSelfTest::runCommand(arguments, std::cout, std::cerr, clock);
    case SelfTestSwitch::modelWorkerAuthorization:
      return ModelWorkerAuthorizationSelfTest::runCommand(std::cout, std::cerr, clock);
    case SelfTestSwitch::xpcReuse:
      return runXPCReuseSelfTestCommand(*clock);
    case SelfTestSwitch::lanes: {
      LaneAvailability lanes(defaults::Defaults::standard(), clock);
      // The other checks return a finished status, but this one returns a count of failures: 3
      // stays 3, 300 becomes 125.
      return exitStatusForFailures(runLaneSelfTest(lanes, LaneSelfTestHost::system(lanes, clock), std::cout));
    }
    case SelfTestSwitch::sealedXpc:
      return SealedXpcSelfTest::runCommand(std::cout, std::cerr, clock);
    // Reached by a row marked taskMode that has no case here; it fails with 1 rather than passing
    // unrun.
    default:
      return 1;
  }
}

// The check runs on a general-purpose pool while the main thread runs its
// loop (work a check sends to the main executor runs there); the process
// ends with the check's status.
int runInTaskMode(SelfTestSwitch which, const std::vector<std::string>& arguments) {
  asio::io_context mainLoop;
  // Without the guard, run() would return as soon as the loop had nothing queued, possibly before
  // the check finished, and status would keep its initial 1.
  auto keepAlive = asio::make_work_guard(mainLoop);
  int status = 1;
  asio::thread_pool general(1);
  asio::post(general, [&] {
    int result = 1;
    // An exception that left a pool thread would terminate the process, so it is caught here and
    // result stays 1.
    try {
      result = runTaskCheck(which, arguments);
    } catch (const std::exception& error) {
      std::cerr << "selftest: " << error.what() << "\n";
    } catch (...) {
      std::cerr << "selftest: unexpected failure\n";
    }
    std::cout.flush();
    std::cerr.flush();
    // status is written on the main thread, so it needs no lock. result is copied because it
    // belongs to the worker's lambda, which may have ended by then; the captured references stay
    // valid until the join below.
    asio::post(mainLoop, [&, result] {
      status = result;
      keepAlive.reset();
      // Ends run() even if other handlers are still queued; those are dropped without running.
      mainLoop.stop();
    });
  });
  mainLoop.run();
  // The main loop can finish while the worker is still returning from its post, so wait for it
  // before the locals it refers to are destroyed.
  general.join();
  return status;
}

// The switch as it was given, without its dashes: a listed name when the
// command line used it.
std::string_view givenName(const SwitchEntry& entry, const std::vector<std::string>& arguments) {
  // If both names were given, the listed one wins. The view points into the table's literals, not
  // into arguments.
  return (given(entry.listed, arguments) ? entry.listed : entry.text).substr(2);
}

int runDirect(const SwitchEntry& entry, const std::vector<std::string>& arguments) {
  const SelfTestSwitch which = entry.id;
  switch (which) {
    case SelfTestSwitch::modelAdmission: {
      const auto report = ModelAdmissionReport::run();
      std::cout << report.stdoutText << std::flush;
      std::cerr << report.stderrText << std::flush;
      return report.exitStatus;
    }
    case SelfTestSwitch::fileVault:
      return FileVaultStatus::runSelfTest(std::cout, givenName(entry, arguments));
    case SelfTestSwitch::sensitiveStorage:
      return runSensitiveStorageCheck(std::cout, std::cerr);
    case SelfTestSwitch::controlPlane:
      return runControlPlaneReport(std::cout);
    default:
      return 1;
  }
}

}  // namespace

int run(const std::vector<std::string>& arguments, const std::function<int()>& startApp) {
  const auto which = selectSwitch(arguments);
  // Calling an empty std::function would throw, so a missing startApp counts as success.
  if (!which) return startApp ? startApp() : 0;
  const auto& table = switchTable();
  const auto entry = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.id == *which; });
  // entry needs no end check: the id came from this same table.
  return entry->taskMode ? runInTaskMode(*which, arguments) : runDirect(*entry, arguments);
}

}  // namespace tolvane::ProgramEntry
