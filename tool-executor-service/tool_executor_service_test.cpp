#include "tool-executor-service/tool_executor_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/Execution/tool_executor_service_protocol.h"
#include "app/Execution/tool_guest_disposable_clone.h"
#include "app/Execution/tool_guest_loop_volume_test_support.h"
#include "app/Execution/tool_guest_runtime_status.h"
#include "app/Execution/tool_guest_test_bundle.h"
#include "platform/error/domain_error.h"
#include "platform/exec/virtual_clock.h"
#include "platform/xpc/service_socket.h"
#include "test-support/filesystem/temp_dir.h"
#include "tool-executor-service/host_virtualization.h"

namespace tolvane {
namespace {

const std::string kSelector(kToolExecutorGuestRuntimeStatusSelector);

posix::UniqueFd openPath(const std::filesystem::path& path) {
  return posix::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

xpc::Message grant(const testing::TempDir& dir, int count = 2) {
  xpc::Message message;
  for (int i = 0; i < count; ++i) message.fds.push_back(openPath(dir.path()));
  return message;
}

std::string recordOf(const xpc::Message& reply) {
  EXPECT_EQ(reply.blobs.size(), 1u);
  return reply.blobs.empty() ? std::string() : std::string(reply.blobs[0].begin(), reply.blobs[0].end());
}

// An in-process service on a socket pair, with checks the test chooses.
class ToolExecutorServiceTest : public ::testing::Test {
 protected:
  void start() {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    service_ = xpc::Connection::openService(
        posix::UniqueFd(pair[1]), toolExecutorServiceMethodTableHash(),
        [this](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
          if (serveToolExecutorCall(gate_, checks_, method, std::move(args), std::move(reply))) ++ended_;
        });
    client_ = xpc::Connection::openClient(posix::UniqueFd(pair[0]), toolExecutorServiceMethodTableHash());
  }
  void TearDown() override {
    if (client_) client_->invalidate();
    if (service_) service_->invalidate();
  }

  DomainError callError(xpc::Message args) {
    try {
      client_->call(kSelector, std::move(args)).get();
    } catch (const DomainError& error) {
      return error;
    }
    ADD_FAILURE() << "the call did not fail";
    return DomainError("", 0, "");
  }

  ToolExecutorProcessGate gate_;
  ToolExecutorChecks checks_;
  std::atomic<int> ended_{0};
  std::atomic<int> validated_{0};
  std::shared_ptr<xpc::Connection> service_;
  std::shared_ptr<xpc::Connection> client_;
  testing::TempDir places_{"tool-places"};
};

TEST_F(ToolExecutorServiceTest, UnsupportedHostAnswersAllFalseWithoutTouchingThePlaces) {
  checks_ = {[] { return false; }, [this](ToolGuestPlaces) { ++validated_; }};
  start();
  const auto reply = client_->call(kSelector, grant(places_)).get();
  EXPECT_EQ(recordOf(reply), ToolGuestRuntimeStatus::serviceOutcome(false).encode());
  EXPECT_EQ(validated_, 0);
  EXPECT_EQ(ended_, 1);
}

TEST_F(ToolExecutorServiceTest, PassingChecksAnswerFiveTrueFlagsAndNoReadyIds) {
  checks_ = {[] { return true; },
             [this](ToolGuestPlaces places) {
               EXPECT_GE(places.bundle.get(), 0);
               EXPECT_GE(places.taskDirectory.get(), 0);
               ++validated_;
             }};
  start();
  const auto record = ToolGuestRuntimeStatus::decode(recordOf(client_->call(kSelector, grant(places_)).get()));
  EXPECT_EQ(record, ToolGuestRuntimeStatus::serviceOutcome(true));
  EXPECT_TRUE(record.validatedReadyWorkloadIDs().empty());
  EXPECT_EQ(validated_, 1);
}

TEST_F(ToolExecutorServiceTest, AFailedCheckIsTheErrorReplyAndStillEndsTheProcess) {
  checks_ = {[] { return true; },
             [](ToolGuestPlaces) {
               throw DomainError("ToolGuestBundleContract", 1,
                                 "Tool Executor VM bundle is not trusted: the VM volume is read-only");
             }};
  start();
  EXPECT_EQ(callError(grant(places_)), DomainError("ToolGuestBundleContract", 1,
                                                   "Tool Executor VM bundle is not trusted: the VM volume is read-only"));
  EXPECT_EQ(ended_, 1);
}

TEST_F(ToolExecutorServiceTest, AnIncompleteGrantIsBusy) {
  checks_ = {[] { return true; }, [this](ToolGuestPlaces) { ++validated_; }};
  start();
  const auto error = callError(grant(places_, 1));
  EXPECT_EQ(error.domain(), kToolExecutorServiceErrorDomain);
  EXPECT_EQ(error.code(), kToolExecutorServiceBusyCode);
  EXPECT_EQ(validated_, 0);
  EXPECT_EQ(ended_, 1);
}

TEST_F(ToolExecutorServiceTest, OnlyTheFirstRequestOfAProcessIsServed) {
  checks_ = {[] { return false; }, [](ToolGuestPlaces) {}};
  start();
  EXPECT_NO_THROW(client_->call(kSelector, grant(places_)).get());
  const auto error = callError(grant(places_));
  EXPECT_EQ(error, DomainError(std::string(kToolExecutorServiceErrorDomain), kToolExecutorServiceBusyCode,
                               std::string(kToolExecutorServiceBusyDescription)));
  // A refused request does not end the process.
  EXPECT_EQ(ended_, 1);
}

TEST(ToolExecutorChecksTest, GrantedPlacesAreValidatedThroughTheirDescriptors) {
  testing::TempDir dir("tool-grant");
  const testing::TestPlaces made(dir.path());
  ToolGuestPlaces places{openPath(made.bundle), openPath(made.tasks)};
  if (probeVolume(places.bundle.get()).supportsClones) GTEST_SKIP() << "this temporary folder supports clones";
  try {
    ToolExecutorChecks::system(exec::systemClock()).validate(std::move(places));
    FAIL() << "a volume without clones cannot pass";
  } catch (const DomainError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Tool Executor VM bundle is not trusted: the VM volume cannot create disposable file clones");
  }
}

// A volume with room for the service's free-space rule (the image is
// sparse), a provisioned bundle and an empty task directory.
struct ServiceVolume {
  explicit ServiceVolume(testing::LoopFileSystem kind = testing::LoopFileSystem::btrfs) : volume(kind, "40G") {
    if (volume.skipReason().empty()) places.emplace(volume.mount());
  }
  std::filesystem::path bundle() const { return places->bundle; }
  std::filesystem::path tasks() const { return places->tasks; }
  std::vector<std::string> taskEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tasks())) names.push_back(entry.path().filename());
    return names;
  }
  // Every file of the bundle as it is now: what no run may change.
  std::vector<FileIdentity> bundleState() const {
    std::vector<FileIdentity> state{*identityAt(AT_FDCWD, bundle().c_str())};
    for (const auto name : ToolGuestBundleLease::kRequiredFileNames)
      state.push_back(*identityAt(AT_FDCWD, (bundle() / std::string(name)).c_str()));
    return state;
  }

  testing::LoopMountedVolume volume;
  std::optional<testing::TestPlaces> places;
};

// Whether a volume makes clones is learnt by making one: XFS made without
// reflink carries the same type as XFS with it, and must get the typed
// refusal, not the clone step's bare system error.
TEST(ToolExecutorChecksTest, CloneSupportIsTriedOnBtrfsXfsAndXfsWithoutReflink) {
  const auto host = HostGuestLimits{testing::hostArchitecture(), 8, 16ull << 30};
  const struct {
    const char* name;
    testing::LoopFileSystem kind;
    bool clones;
  } cases[] = {
      {"btrfs", testing::LoopFileSystem::btrfs, true},
      {"XFS", testing::LoopFileSystem::xfs, true},
      {"XFS without reflink", testing::LoopFileSystem::xfsWithoutReflink, false},
  };
  for (const auto& c : cases) {
    ServiceVolume places(c.kind);
    if (!places.volume.skipReason().empty()) GTEST_SKIP() << places.volume.skipReason();
    const auto before = places.taskEntries();
    EXPECT_EQ(probeVolume(openPath(places.tasks()).get()).supportsClones, c.clones) << c.name;
    // The trial leaves nothing behind.
    EXPECT_EQ(places.taskEntries(), before) << c.name;
    try {
      ToolExecutorChecks::system(exec::systemClock(), host).validate({openPath(places.bundle()), openPath(places.tasks())});
      EXPECT_TRUE(c.clones) << c.name << " passed without clones";
    } catch (const DomainError& error) {
      EXPECT_FALSE(c.clones) << c.name << ": " << error.what();
      EXPECT_EQ(std::string(error.what()),
                "Tool Executor VM bundle is not trusted: the VM volume cannot create disposable file clones")
          << c.name;
    }
    EXPECT_TRUE(places.taskEntries().empty()) << c.name;
  }
}

// The injected clock decides which leftovers are stale: a clone left a
// moment ago is in its grace period now, and reaped an hour later.
TEST(ToolExecutorChecksTest, TheInjectedClockDecidesWhatIsStaleOnLoopMountedBtrfs) {
  ServiceVolume places;
  if (!places.volume.skipReason().empty()) GTEST_SKIP() << places.volume.skipReason();
  const auto host = HostGuestLimits{testing::hostArchitecture(), 8, 16ull << 30};
  {
    // A clone as a killed process leaves it.
    const auto pair = validateCloneStorage(places.bundle(), places.tasks(), false);
    // Its object goes, its directory stays.
    (void)ToolGuestDisposableClone::create(*pair.base->components, pair.cloneDirectory);
  }
  ASSERT_EQ(places.taskEntries().size(), 1u);
  const auto now = std::chrono::system_clock::now();
  auto atNow = std::make_shared<exec::VirtualClock>(now);
  EXPECT_THROW(ToolExecutorChecks::system(atNow, host).validate({openPath(places.bundle()), openPath(places.tasks())}),
               ToolGuestCloneError);
  EXPECT_EQ(places.taskEntries().size(), 1u);
  auto later = std::make_shared<exec::VirtualClock>(now + std::chrono::hours(1));
  EXPECT_NO_THROW(ToolExecutorChecks::system(later, host).validate({openPath(places.bundle()), openPath(places.tasks())}));
  EXPECT_TRUE(places.taskEntries().empty());
}

// The installed form: the real binary, started by the activator, answers one
// request over a real connection with this machine's record and exits 0.
TEST(TolvaneToolExecutorServiceTest, AnswersOneStatusRequestAndExits) {
  testing::TempDir dir("tool-executor");
  testing::TempDir noDevices("no-devices");
  testing::TempDir places("tool-places");
  xpc::ServiceActivator activator(dir / "te.sock", TOOL_EXECUTOR_SERVICE_PATH,
                                  {"--dev-root", noDevices.path().string()});
  const pid_t pid = activator.ensureRunning();
  auto client = xpc::Connection::openClient(activator.connect(), toolExecutorServiceMethodTableHash(),
                                            xpc::PeerRequirement::sameUser(TOOL_EXECUTOR_SERVICE_PATH));
  const auto reply = client->call(kSelector, grant(places)).get();
  EXPECT_EQ(recordOf(reply),
            R"({"version":"tv-tool-guest-status-v5","virtualization_supported":false,"base_bundle_validated":false,)"
            R"("clone_storage_validated":false,"clone_lifecycle_validated":false,"restart_cleanup_validated":false,)"
            R"("guest_provisioned":false,"guest_network_enabled":false,"execution_available":false,)"
            R"("ready_workload_ids":[]})");
  // The activator reaps its services; it reports how this one ended.
  EXPECT_EQ(activator.waitForExit(pid, std::chrono::seconds(30)), 0);
}

// A device tree in which this machine's KVM answers and a vsock device
// exists (the driver need not be loaded: only its node is looked for). Where
// KVM does not answer, the service is told to take the host as able to run
// guests: the steps under test end before a guest would boot.
class VirtualizationDevices {
 public:
  VirtualizationDevices() {
    usable_ = ::mknod((dir_ / "kvm").c_str(), S_IFCHR | 0600, makedev(10, 232)) == 0 &&
              ::mknod((dir_ / "vhost-vsock").c_str(), S_IFCHR | 0600, makedev(10, 241)) == 0 &&
              hostSupportsVirtualization(dir_.path());
  }
  std::vector<std::string> serviceArguments() const {
    std::vector<std::string> arguments = {"--dev-root", dir_.path().string()};
    if (!usable_) arguments.insert(arguments.end(), {"--assume-virtualization", "yes"});
    return arguments;
  }

 private:
  testing::TempDir dir_{"virtualization-devices"};
  bool usable_ = false;
};

// One request to the real binary, started the way the app starts it.
struct ServiceRun {
  bool killed = false;
  int exitStatus = -1;
  std::string record;
  std::string error;
};

ServiceRun runService(const ServiceVolume& places, const VirtualizationDevices& devices,
                      std::vector<std::string> options) {
  static int counter = 0;
  testing::TempDir sockets("tool-executor-run");
  std::vector<std::string> arguments = devices.serviceArguments();
  arguments.insert(arguments.end(), {"--assume-protected-storage", "yes"});
  arguments.insert(arguments.end(), options.begin(), options.end());
  xpc::ServiceActivator activator(sockets / ("te-" + std::to_string(++counter) + ".sock"), TOOL_EXECUTOR_SERVICE_PATH,
                                  arguments);
  const pid_t pid = activator.ensureRunning();
  auto client = xpc::Connection::openClient(activator.connect(), toolExecutorServiceMethodTableHash(),
                                            xpc::PeerRequirement::sameUser(TOOL_EXECUTOR_SERVICE_PATH));
  xpc::Message grant;
  grant.fds.push_back(openPath(places.bundle()));
  grant.fds.push_back(openPath(places.tasks()));
  ServiceRun run;
  try {
    const auto reply = client->call(kSelector, std::move(grant)).get();
    run.record = recordOf(reply);
  } catch (const std::exception& error) {
    run.error = error.what();
  }
  client->invalidate();
  if (const auto ended = activator.waitForExit(pid, std::chrono::seconds(60))) {
    run.killed = *ended == 128 + SIGKILL;
    if (*ended < 128) run.exitStatus = *ended;
  }
  return run;
}

std::vector<std::string> wallTimeInAnHour() {
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  return {"--wall-time", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(later.time_since_epoch()).count())};
}

// What a killed run may leave: managed ".partial" (or ".ready") directories
// holding only whole clones of bundle files, never a half-written file under
// a component's name, never anything else.
void expectOnlyRecoverableLeftovers(const ServiceVolume& places, const std::string& step) {
  for (const auto& leaf : places.taskEntries()) {
    EXPECT_TRUE(isManagedCloneName(leaf)) << step << ": " << leaf;
    for (const auto& entry : std::filesystem::directory_iterator(places.tasks() / leaf)) {
      const auto name = entry.path().filename().string();
      const auto& names = ToolGuestBundleLease::kRequiredFileNames;
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << step << ": " << name;
      EXPECT_EQ(std::filesystem::file_size(entry.path()), std::filesystem::file_size(places.bundle() / name))
          << step << ": " << name;
    }
  }
}

const std::string kValidatedRecord = ToolGuestRuntimeStatus::serviceOutcome(true).encode();

// The installed service killed (SIGKILL) at each step of its clone life and
// of its restart clean-up: the next start recovers the task directory and
// answers the validated record; the bundle never changes.
void expectEveryKillRecovered(testing::LoopFileSystem kind) {
  ServiceVolume places(kind);
  if (!places.volume.skipReason().empty()) GTEST_SKIP() << places.volume.skipReason();
  VirtualizationDevices devices;
  const auto bundleBefore = places.bundleState();

  // Unkilled, the whole check passes and leaves the directory as it was.
  auto run = runService(places, devices, {});
  ASSERT_EQ(run.record, kValidatedRecord) << run.error;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(places.taskEntries().empty());

  std::vector<std::string> steps = {"locked", "reaped", "clone-root-made"};
  for (const auto name : ToolGuestBundleLease::kRequiredFileNames) {
    steps.push_back("component-copied:" + std::string(name));
    steps.push_back("component-cloned:" + std::string(name));
  }
  steps.insert(steps.end(), {"clone-made", "configuration-checked"});
  for (const auto name : ToolGuestBundleLease::kRequiredFileNames)
    steps.push_back("component-removed:" + std::string(name));
  for (const auto& step : steps) {
    run = runService(places, devices, {"--kill-at", step});
    EXPECT_TRUE(run.killed) << step << ": " << run.record << run.error;
    EXPECT_TRUE(run.record.empty()) << step;
    expectOnlyRecoverableLeftovers(places, step);
    auto options = wallTimeInAnHour();
    run = runService(places, devices, options);
    EXPECT_EQ(run.record, kValidatedRecord) << step << ": " << run.error;
    EXPECT_EQ(run.exitStatus, 0) << step;
    EXPECT_TRUE(places.taskEntries().empty()) << step;
  }

  // Killed inside the clean-up of a leftover: of a partial clone, and of a
  // ready one (which first takes its partial name).
  std::vector<std::pair<std::string, bool>> recoverySteps = {{"recovery-renamed-partial", true}};
  for (const auto name : ToolGuestBundleLease::kRequiredFileNames)
    recoverySteps.emplace_back("recovery-component-removed:" + std::string(name), false);
  recoverySteps.emplace_back("recovery-clone-removed", false);
  for (const auto& [step, ready] : recoverySteps) {
    run = runService(places, devices, {"--kill-at", "clone-made"});
    ASSERT_TRUE(run.killed) << step;
    ASSERT_EQ(places.taskEntries().size(), 1u) << step;
    if (ready) {
      const auto partial = places.taskEntries()[0];
      const auto readyName = partial.substr(0, partial.size() - std::string(".partial").size()) + ".ready";
      std::filesystem::rename(places.tasks() / partial, places.tasks() / readyName);
    }
    auto options = wallTimeInAnHour();
    options.insert(options.end(), {"--kill-at", step});
    run = runService(places, devices, options);
    EXPECT_TRUE(run.killed) << step << ": " << run.record << run.error;
    expectOnlyRecoverableLeftovers(places, step);
    run = runService(places, devices, wallTimeInAnHour());
    EXPECT_EQ(run.record, kValidatedRecord) << step << ": " << run.error;
    EXPECT_TRUE(places.taskEntries().empty()) << step;
  }
  EXPECT_EQ(places.bundleState(), bundleBefore);
}

TEST(TolvaneToolExecutorServiceTest, AKillAtEveryStepIsRecoveredByTheNextStartOnLoopMountedBtrfs) {
  expectEveryKillRecovered(testing::LoopFileSystem::btrfs);
}

TEST(TolvaneToolExecutorServiceTest, AKillAtEveryStepIsRecoveredByTheNextStartOnLoopMountedXfs) {
  expectEveryKillRecovered(testing::LoopFileSystem::xfs);
}

}  // namespace
}  // namespace tolvane
