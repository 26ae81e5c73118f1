#include "app/program_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test-support/filesystem/temp_dir.h"
#include "test-support/process/run_program.h"

namespace tolvane {
namespace program_entry_test {

using ProgramEntry::SelfTestSwitch;

// One start of a program and what it must print and answer.
struct ProcessCase {
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
  int status;
};

// Every child gets a private home, cache, config and temporary folder so no
// check touches the developer's own settings.
class ProgramEntryTest : public ::testing::Test {
 protected:
  testing::TempDir home_{"program-entry"};

  std::map<std::string, std::string> privateEnvironment() {
    const auto root = home_.path();
    for (const char* name : {"cache", "config", "data", "tmp"}) std::filesystem::create_directories(root / name);
    return {{"HOME", root.string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"TMPDIR", (root / "tmp").string()}};
  }

  // A private XDG_RUNTIME_DIR, where the compute service's socket goes.
  std::filesystem::path privateRuntimeDir() {
    const auto runtime = home_.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    return runtime;
  }

  testing::ProgramRun entry(const std::vector<std::string>& arguments,
                            std::map<std::string, std::string> overrides = {}) {
    auto environment = privateEnvironment();
    for (auto& [name, value] : overrides) environment[name] = value;
    return testing::runProgram(PROGRAM_ENTRY_PROBE, arguments, environment);
  }
};

TEST_F(ProgramEntryTest, TableOrderDecidesNotCommandLineOrder) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<SelfTestSwitch> expected;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{"--selftest-lanes", "--selftest-runners"}, SelfTestSwitch::runners},
      {{"--selftest-control-plane", "--selftest-signed-modality"}, SelfTestSwitch::signedModality},
      {{"x", "--selftest-control-plane", "--selftest-filevault"}, SelfTestSwitch::fileVault},
      {{"--selftest-sealed-xpc", "--selftest-xpc-reuse"}, SelfTestSwitch::xpcReuse},
      {{"--selftest-model-admission", "--selftest-sealed-xpc"}, SelfTestSwitch::sealedXpc},
      {{"--selftest-lanes=1"}, std::nullopt},
      {{"--SELFTEST-LANES"}, std::nullopt},
      {{"--selftest-lane"}, std::nullopt},
      {{"--selftest-lanes "}, std::nullopt},
      {{"--runtimes", "--selftest-control-plane"}, SelfTestSwitch::controlPlane},
      // The names the help lists take the place of the older ones.
      {{"--selftest-disk-encryption"}, SelfTestSwitch::fileVault},
      {{"--selftest-sealed-service", "--selftest-service-reuse"}, SelfTestSwitch::xpcReuse},
      {{"--selftest-model-admission", "--selftest-sealed-service"}, SelfTestSwitch::sealedXpc},
      {{"--selftest-disk-encryption", "--selftest-sensitive-storage"}, SelfTestSwitch::fileVault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(ProgramEntry::selectSwitch(c.arguments), c.expected);
  }
}

TEST_F(ProgramEntryTest, FailureCountNeverWrapsToSuccess) {
  const std::vector<std::pair<long long, int>> cases{{0, 0},   {1, 1},     {2, 2},     {125, 125},
                                                     {126, 125}, {256, 125}, {512, 125}, {1LL << 40, 125}};
  for (const auto& [failures, status] : cases) {
    EXPECT_EQ(ProgramEntry::exitStatusForFailures(failures), status) << failures;
  }
}

TEST_F(ProgramEntryTest, WithoutASwitchTheAppStartsAndTheEntryWritesNothing) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"--selftest-lanes=1"}, {"--SELFTEST-CONTROL-PLANE"}, {"tolvane://x"}}) {
    const auto run = entry(arguments);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "app started\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(ProgramEntryTest, ControlPlaneReportNamesTheProductionBaseUrl) {
  const auto run = entry({"--selftest-control-plane"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "selftest-control-plane: production https://api.tolvane.net\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(ProgramEntryTest, SignedModalityIsRefusedWithStatusTwoWhateverElseIsGiven) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--selftest-signed-modality"}, {"--selftest-control-plane", "--selftest-signed-modality"}}) {
    const auto run = entry(arguments);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "signed-modality-canary: requires a separately compiled staging build\n");
  }
}

TEST_F(ProgramEntryTest, EveryListedSwitchSelectsItsCheck) {
  const auto listed = ProgramEntry::listedSwitches();
  ASSERT_EQ(listed.size(), ProgramEntry::switchTable().size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(std::string(listed[i]));
    EXPECT_EQ(ProgramEntry::selectSwitch({std::string(listed[i])}), ProgramEntry::switchTable()[i].id);
  }
}

TEST_F(ProgramEntryTest, DiskEncryptionVerdictCarriesTheNameItWasAskedBy) {
  for (const std::string name : {"selftest-disk-encryption", "selftest-filevault"}) {
    const auto run = entry({"--" + name});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.out == name + ": on\n" || run.out == name + ": off\n" || run.out == name + ": unknown\n")
        << run.out;
  }
}

TEST_F(ProgramEntryTest, FileVaultPrintsOneLineAndSucceedsWhateverTheState) {
  const auto run = entry({"--selftest-control-plane", "--selftest-filevault"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(run.out == "selftest-filevault: on\n" || run.out == "selftest-filevault: off\n" ||
              run.out == "selftest-filevault: unknown\n")
      << run.out;
  EXPECT_EQ(run.err, "");
}

TEST_F(ProgramEntryTest, SensitiveStorageChecksScratchRootAndTemporaryFolder) {
  // Test builds accept tmpfs, where the private folders live.
  const auto pass = entry({"--selftest-sensitive-storage"});
  EXPECT_EQ(pass.exitStatus, 0);
  EXPECT_EQ(pass.out, "selftest-sensitive-storage: pass\n");
  EXPECT_EQ(pass.err, "");

  struct Case {
    const char* label;
    std::map<std::string, std::string> overrides;
  };
  const std::vector<Case> failing{
      {"temporary folder missing, scratch root fine", {{"TMPDIR", (home_.path() / "absent").string()}}},
      {"temporary folder on procfs", {{"TMPDIR", "/proc/self"}}},
      {"scratch root on procfs", {{"XDG_CACHE_HOME", "/proc/self/fdinfo"}}},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.label);
    const auto run = entry({"--selftest-sensitive-storage"}, c.overrides);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "selftest-sensitive-storage: fail\n");
  }
}

TEST_F(ProgramEntryTest, ModelAdmissionPrintsHeaderThenOneLinePerEntry) {
  const auto run = entry({"--selftest-model-admission"});
  if (run.exitStatus == 1 && run.err == "model-admission: GPU probe unavailable\n") {
    EXPECT_EQ(run.out, "");
    return;
  }
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.out.rfind("model-admission: ", 0), 0u) << run.out;
  const auto header = run.out.substr(0, run.out.find('\n'));
  EXPECT_NE(header.find(" GPU cores; "), std::string::npos);
  EXPECT_TRUE(header.ends_with(" GB RAM")) << header;
  std::istringstream lines(run.out.substr(header.size() + 1));
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.find(": "), std::string::npos) << line;
}

TEST_F(ProgramEntryTest, LaneSelfTestStatusAgreesWithItsSummary) {
  const auto run = entry({"--selftest-control-plane", "--selftest-lanes"});
  ASSERT_FALSE(run.timedOut);
  if (run.exitStatus == 0) {
    EXPECT_TRUE(run.out.ends_with("selftest-lanes: ALL PASS\n")) << run.out;
  } else {
    EXPECT_NE(run.out.find(" FAILED\n"), std::string::npos) << run.out;
    EXPECT_GE(run.exitStatus, 1);
    EXPECT_LE(run.exitStatus, 125);
  }
}

TEST_F(ProgramEntryTest, SealedXpcPassesAgainstTheComputeServiceBesideTheProgram) {
  const auto runtime = privateRuntimeDir();
  const auto run = entry({"--selftest-sealed-xpc"}, {{"XDG_RUNTIME_DIR", runtime.string()}});
  // The service shares the stream for its own log lines; the entry adds none.
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" io.tolvane.provider.compute-service "), std::string::npos) << line;
  }
  EXPECT_EQ(run.out, "selftest-sealed-xpc: PASS (signed host authenticated no-network XPC recipient key)\n");
  EXPECT_EQ(run.exitStatus, 0);
}

// Both checks talk to the compute service beside the program; their verdict
// depends on which job methods the service has today, so the test holds them
// to their contract: one verdict line, and status 0 exactly when it passes.
TEST_F(ProgramEntryTest, ServiceChecksEndWithOneVerdictLineAndAMatchingStatus) {
  const auto runtime = privateRuntimeDir();
  for (const std::string name : {"selftest-xpc-reuse", "selftest-model-worker-authorization"}) {
    SCOPED_TRACE(name);
    const auto run = entry({"--" + name}, {{"XDG_RUNTIME_DIR", runtime.string()}});
    ASSERT_FALSE(run.timedOut);
    std::vector<std::string> verdicts;
    for (const auto* stream : {&run.out, &run.err}) {
      std::istringstream lines(*stream);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(name + ": ")) verdicts.push_back(line);
      }
    }
    ASSERT_EQ(verdicts.size(), 1u) << run.out << run.err;
    const bool passed = verdicts[0].starts_with(name + ": PASS");
    EXPECT_TRUE(passed || verdicts[0].starts_with(name + ": FAIL")) << verdicts[0];
    EXPECT_EQ(run.exitStatus, passed ? 0 : 1) << verdicts[0];
  }
}

TEST_F(ProgramEntryTest, RunnerSelfTestAsAProcess) {
  const std::vector<ProcessCase> cases{
      // Table order: the runner check wins over the lane check named first.
      {{"--selftest-lanes", "--selftest-runners", "--runtimes", ",,,"}, "selftest: 0/0 passed\n", "", 0},
      {{"--selftest-runners", "--runtimes", "no_such_runtime"},
       "",
       "selftest: --image <path> is required for the selected runtimes and must exist\n",
       2},
      {{"--selftest-runners", "--runtimes", "vision_ocr", "--cancel-probe"},
       "selftest: --cancel-probe requires --runtimes mlx_llm or cached GLM-OCR\n",
       "",
       1},
      {{"--selftest-runners", "--cached-vision"},
       "selftest: cached image checks require --runtimes mlx_vlm, an eligible --model and a local --image\n",
       "",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto run = entry(c.arguments);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exitStatus, c.status);
  }

  // An unknown id with its image fixture fails with one line and status 1.
  const auto image = home_.path() / "image.png";
  std::ofstream(image) << "PNG";
  const auto run = entry({"--selftest-runners", "--runtimes", "no_such_runtime", "--image", image.string()});
  EXPECT_EQ(run.out, "selftest no_such_runtime: FAIL no runner registered\nselftest: 0/1 passed\n");
  EXPECT_EQ(run.exitStatus, 1);

  // A workload of the system that Linux does not serve is listed, not failed.
  const auto unavailable = entry({"--selftest-runners", "--runtimes", "nl_sentiment"});
  EXPECT_EQ(unavailable.out,
            "selftest nl_sentiment: NOT AVAILABLE in this build\n"
            "selftest: 0/0 passed; not available in this build: nl_sentiment\n");
  EXPECT_EQ(unavailable.exitStatus, 0);

  // The word embedding without its vectors on the machine has nothing to run: listed, not failed.
  const auto noVectors = entry({"--selftest-runners", "--runtimes", "coreml_embed"},
                               {{"TOLVANE_TEST_WORD_VECTORS", (home_.path() / "no-vectors.vec").string()}});
  EXPECT_EQ(noVectors.out,
            "selftest coreml_embed: NOT AVAILABLE in this build\n"
            "selftest: 0/0 passed; not available in this build: coreml_embed\n");
  EXPECT_EQ(noVectors.exitStatus, 0);
}

TEST_F(ProgramEntryTest, TerminalDeliveryStorageCheckRunsAloneAndLeavesNothingBehind) {
  // No desktop bus: the keychain is the per-user encrypted store under the private data folder.
  const std::map<std::string, std::string> noBus{
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string()}};
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--selftest-runners", "--terminal-delivery-storage"},
           // The hand-over comes before the argument checks and the fixtures of the pass.
           {"--terminal-delivery-storage", "--cached-vision", "--runtimes", "unknown_id", "--selftest-runners"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const auto run = entry(arguments, noBus);
    EXPECT_EQ(run.out, "terminal-storage: pass (real Keychain and encrypted adapter; no workloads or network)\n");
    // Standard error holds only the keychain's own notice about its file store.
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.find(" keychain: "), std::string::npos) << line;
    EXPECT_EQ(run.exitStatus, 0);
  }
  // Each run purged its state file and removed its account folder, and its key
  // item is gone: the file store keeps only its own key and lock.
  const auto data = home_.path() / "data";
  EXPECT_TRUE(std::filesystem::is_empty(data / "io.tolvane.provider" / "terminal-delivery"));
  for (const auto& entry : std::filesystem::directory_iterator(data / "tolvane" / "keychain")) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("store.")) << entry.path();
  }
}

TEST_F(ProgramEntryTest, ChatRuntimeHasItsRunnerAndNeedsTheSignedManifest) {
  const auto runtime = privateRuntimeDir();
  // The registry of the pass has the chat runner; here its model cannot be authorised.
  const auto run = entry({"--selftest-runners", "--runtimes", "mlx_llm"}, {{"XDG_RUNTIME_DIR", runtime.string()}});
  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(run.out.starts_with("selftest mlx_llm: FAIL Model load failed: signed model manifest is unavailable ("))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\nselftest: 0/1 passed\n")) << run.out;
  EXPECT_EQ(run.exitStatus, 1);
}

TEST_F(ProgramEntryTest, CachedOcrWithoutAVerifiedManifestFailsBeforeAnyRunner) {
  const auto image = home_.path() / "page.png";
  std::ofstream(image) << "PNG";
  // Only the loopback is reachable here, so the production manifest cannot be had.
  const auto run = entry({"--selftest-runners", "--runtimes", "mlx_vlm", "--model", "glm-ocr", "--cached-ocr", "--image",
                          image.string()});
  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(run.out.starts_with("selftest mlx_vlm: FAIL signed model manifest is unavailable (")) << run.out;
  EXPECT_TRUE(run.out.ends_with(")\n")) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_EQ(run.exitStatus, 1);
}

#ifdef TOLVANE_PATH
// The installed program itself: a switch decides before any window exists
// (a missing window system would abort a window) and before the headless
// provider.
TEST_F(ProgramEntryTest, InstalledProgramRunsTheSwitchBeforeAnyWindowOrProvider) {
  const std::vector<ProcessCase> cases{
      {{"--selftest-control-plane"}, "selftest-control-plane: production https://api.tolvane.net\n", "", 0},
      {{"--headless", "--selftest-signed-modality"}, "", "signed-modality-canary: requires a separately compiled staging build\n", 2},
      {{"tolvane://auth/callback?code=x", "--selftest-runners", "--runtimes", ",,"}, "selftest: 0/0 passed\n", "", 0},
  };
  auto environment = privateEnvironment();
  environment["QT_QPA_PLATFORM"] = "no-such-platform";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto run = testing::runProgram(TOLVANE_PATH, c.arguments, environment);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exitStatus, c.status);
  }
}
#endif

}  // namespace program_entry_test
}  // namespace tolvane
