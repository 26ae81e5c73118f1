/*
 * Checks how RunnerRegistry turns workload ids into runners, and how the machine's profile and the
 * workload environment decide which ids it lists. The fixture builds registries from five scripted
 * entries or from the built-in runners and drives their coroutines to completion on one
 * io_context, so a test reads like synchronous code. Looking up a runner and listing ids are
 * tested apart, because a runner can be handed out while its id is missing from the lists.
 */
#include "app/Runners/runner_registry.h"

#include <gtest/gtest.h>

#include "app/Runners/fake_runner_test_support.h"
#include "app/Security/signed_manifest.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"

#include <fstream>

namespace tolvane {
namespace runner_registry_test {

using testing::ScriptedRunner;

// The factory copies the id, so it can run after the argument is gone. The engine class is looked
// up when the factory runs, not when the entry is made.
RunnerEntry entry(const std::string& id) {
  return RunnerEntry{id, [id](asio::any_io_executor ex) {
                       return std::make_shared<ScriptedRunner>(ex, RunnerRegistry::engineClassTable().at(id));
                     }};
}

class RunnerRegistryTest : public ::testing::Test {
 protected:
  // Declared before registry_, whose initializer takes this context's executor; members are
  // destroyed in reverse order, so the registry member also goes before the context.
  asio::io_context io_;
  std::shared_ptr<RunnerRegistry> registry_ = registryWith({});

  std::shared_ptr<RunnerRegistry> registryWith(RunnerRegistry::EnvironmentSource environment) {
    return std::make_shared<RunnerRegistry>(
        io_.get_executor(), std::make_shared<exec::VirtualClock>(),
        std::vector<RunnerEntry>{entry("mlx_llm"), entry("vision_ocr"), entry("cpu_bench"), entry("nl_langdetect"),
                                 entry("bge_rerank")},
        std::move(environment));
  }

  std::shared_ptr<WorkloadRunner> runnerFor(const std::string& id) {
    return exec::runUntilComplete(io_, registry_->runner(id));
  }

  // The built-in runners (no model manifest) in an environment that is the
  // default one changed by `change`.
  std::shared_ptr<RunnerRegistry> builtInWith(std::function<void(WorkloadEnvironment&)> change) {
    return std::make_shared<RunnerRegistry>(io_.get_executor(), std::make_shared<exec::VirtualClock>(),
                                            RunnerRegistry::builtInRunners(), [change] {
                                              // Built anew at each call of the source, so `change`
                                              // may run several times and starts from default
                                              // values each time.
                                              WorkloadEnvironment environment;
                                              change(environment);
                                              return environment;
                                            });
  }
  // `id` is served by one shared runner on `engine`.
  void expectOneSharedRunner(RunnerRegistry& registry, const char* id, EngineClass engine) {
    SCOPED_TRACE(id);
    const auto first = exec::runUntilComplete(io_, registry.runner(id));
    // Two null results would compare equal, so the first one has to be proved non-null before the
    // comparison. The assertion leaves this helper only; the calling test goes on.
    ASSERT_TRUE(first);
    EXPECT_EQ(first, exec::runUntilComplete(io_, registry.runner(id)));
    EXPECT_EQ(exec::runUntilComplete(io_, first->engineClass()), engine);
  }
  static CapabilityProfile sixteenGB() {
    CapabilityProfile profile;
    profile.memoryGB = 16;
    return profile;
  }
};

TEST_F(RunnerRegistryTest, FreshRunnersForTheTenIdsSharedOtherwise) {
  auto a = runnerFor("mlx_llm");
  auto b = runnerFor("mlx_llm");
  ASSERT_TRUE(a && b);
  // Both pointers are still held here, so equal addresses could not come from memory that was
  // freed and used again.
  EXPECT_NE(a, b);
  EXPECT_EQ(runnerFor("vision_ocr"), runnerFor("vision_ocr"));
  EXPECT_EQ(runnerFor("no_such_kind"), nullptr);
  EXPECT_EQ(runnerFor("parakeet_asr"), nullptr) << "in the table, but this build has no runner for it";
}

TEST_F(RunnerRegistryTest, SignedModelRunnersAreBuiltInOnlyWithTheAppsModelManifest) {
  auto has = [](const std::vector<RunnerEntry>& entries, const std::string& id) {
    return std::any_of(entries.begin(), entries.end(), [&](const RunnerEntry& e) { return e.workloadId == id; });
  };
  SignedManifest::Config config;
  config.clock = exec::systemClock();
  config.executor = io_.get_executor();
  config.apiBase = "https://127.0.0.1:9";
  const auto entries = RunnerRegistry::builtInRunners(std::make_shared<SignedManifest>(std::move(config)));
  EXPECT_TRUE(has(entries, "cpu_bench"));
  auto registry = std::make_shared<RunnerRegistry>(io_.get_executor(), std::make_shared<exec::VirtualClock>(), entries);
  // The Whisper runners are shared: one instance serves every task.
  for (const char* id : {"whisper_ane", "whisper_subtitle"}) {
    EXPECT_FALSE(has(RunnerRegistry::builtInRunners(), id)) << id;
    const auto first = exec::runUntilComplete(io_, registry->runner(id));
    ASSERT_TRUE(first) << id;
    EXPECT_EQ(first, exec::runUntilComplete(io_, registry->runner(id))) << id;
  }
  for (const char* id : {"mlx_llm", "llama_embed", "mlx_rerank"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(has(RunnerRegistry::builtInRunners(), id));
    EXPECT_TRUE(has(entries, id));
    const auto first = exec::runUntilComplete(io_, registry->runner(id));
    const auto second = exec::runUntilComplete(io_, registry->runner(id));
    ASSERT_TRUE(first);
    EXPECT_NE(first, second) << "a fresh runner per job";
    EXPECT_EQ(exec::runUntilComplete(io_, first->engineClass()), EngineClass::gpu);
  }
}

TEST_F(RunnerRegistryTest, OnDeviceEmbeddingIsOneSharedRunnerAdvertisedOnlyWithEnglishWordVectors) {
  const CapabilityProfile profile = sixteenGB();
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    auto registry = builtInWith([installed](WorkloadEnvironment& e) { e.englishWordEmbedding = installed; });
    // The three lists are separate results and must agree. Counting, where a search would do for
    // presence, also catches an id listed twice.
    for (const auto& ids : {registry->advertisedRuntimeIds(profile), registry->sealedWorkloadIds(profile),
                            registry->xpcWorkloadIds(profile)})
      EXPECT_EQ(std::count(ids.begin(), ids.end(), "coreml_embed"), installed ? 1 : 0);
    // Runs in both rounds: with the vectors absent the id leaves the lists, yet the registry still
    // hands out its runner.
    expectOneSharedRunner(*registry, "coreml_embed", EngineClass::ane);
  }
}

TEST_F(RunnerRegistryTest, AudioRunnersAreSharedAndSpeechIsAdvertisedOnlyWithItsRecogniser) {
  const CapabilityProfile profile = sixteenGB();
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    auto registry = builtInWith([installed](WorkloadEnvironment& e) { e.speechTranscriptionEnabled = installed; });
    // Speech alone depends on the switch. With it off the counts are 0, 1 and 1; with it on they
    // are 1, 1 and 1.
    for (const auto& ids : {registry->advertisedRuntimeIds(profile), registry->sealedWorkloadIds(profile)}) {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), "speech_transcribe"), installed ? 1 : 0);
      EXPECT_EQ(std::count(ids.begin(), ids.end(), "audio_normalize"), 1);
      EXPECT_EQ(std::count(ids.begin(), ids.end(), "accelerate_denoise"), 1);
    }
    for (const auto& [id, engine] : {std::pair{"audio_normalize", EngineClass::cpu},
                                     std::pair{"accelerate_denoise", EngineClass::cpu},
                                     std::pair{"speech_transcribe", EngineClass::ane}})
      expectOneSharedRunner(*registry, id, engine);
  }
}

// Takes one path through four states: missing, empty, filled, folder. The variable keeps naming
// the same path, so the answer has to come from the file's present state, and a result remembered
// from the first call would fail.
TEST(RunnerRegistryEnglishWordEmbeddingTest, InstalledMeansANonEmptyVectorFile) {
  tolvane::testing::TempDir dir{"english-word-vectors"};
  const auto path = dir.path() / "en.bin";
  files::testing::ScopedEnv vectors{"TOLVANE_TEST_WORD_VECTORS", path.string()};
  EXPECT_FALSE(RunnerRegistry::englishWordEmbeddingInstalled()) << "missing";
  std::ofstream(path).close();
  EXPECT_FALSE(RunnerRegistry::englishWordEmbeddingInstalled()) << "empty";
  // The temporary stream is destroyed at the end of the statement, which flushes the four bytes
  // before the next check looks at the file.
  std::ofstream(path) << "1 1\n";
  EXPECT_TRUE(RunnerRegistry::englishWordEmbeddingInstalled());
  // A directory cannot be created over an existing file, so the file goes first.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(RunnerRegistry::englishWordEmbeddingInstalled()) << "a folder";
}

TEST_F(RunnerRegistryTest, EngineClassTableCoversEveryLabelledWorkload) {
  // An exact size, so an id added to or dropped from the table needs this number changed with it.
  // The four lookups after it take one id from each of four engine classes.
  EXPECT_EQ(RunnerRegistry::engineClassTable().size(), 66u);
  EXPECT_EQ(RunnerRegistry::engineClassTable().at("vision_segment"), EngineClass::gpu);
  EXPECT_EQ(RunnerRegistry::engineClassTable().at("av_compose"), EngineClass::videoToolbox);
  EXPECT_EQ(RunnerRegistry::engineClassTable().at("pdfkit_ops"), EngineClass::cpu);
  EXPECT_EQ(RunnerRegistry::engineClassTable().at("vision_depth"), EngineClass::ane);
  EXPECT_EQ(exec::runUntilComplete(io_, runnerFor("cpu_bench")->engineClass()), EngineClass::cpu);
}

TEST_F(RunnerRegistryTest, ListsOnlyNameWorkloadsThisBuildCanRun) {
  CapabilityProfile profile;
  // With this profile three of the five scripted entries drop out: mlx_llm, vision_ocr and
  // bge_rerank.
  profile.memoryGB = 7;
  profile.os = "12";
  // The whole vector is compared, so order counts too. nl_langdetect stands here beside a second
  // xpc_ name, while the sealed list below has the workload id alone.
  const auto advertised = registry_->advertisedRuntimeIds(profile);
  // bge_rerank has a runner but no word vectors here.
  EXPECT_EQ(advertised, (std::vector<std::string>{"cpu_bench", "nl_langdetect", "xpc_nl_langdetect_v1"}));
  EXPECT_EQ(registry_->sealedWorkloadIds(profile), (std::vector<std::string>{"cpu_bench", "nl_langdetect"}));
}

TEST_F(RunnerRegistryTest, LocallyDisabledLaneLeavesEveryList) {
  CapabilityProfile profile;
  profile.memoryGB = 7;
  profile.os = "12";
  auto registry = registryWith([] {
    WorkloadEnvironment environment;
    environment.laneDisabled = [](const std::string& id) { return id == "nl_langdetect"; };
    return environment;
  });
  for (const auto& ids : {registry->advertisedRuntimeIds(profile), registry->sealedWorkloadIds(profile),
                          registry->xpcWorkloadIds(profile)}) {
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "nl_langdetect"), ids.end());
  }
  // Without this check, lists that had lost everything would pass as well.
  const auto advertised = registry->advertisedRuntimeIds(profile);
  EXPECT_NE(std::find(advertised.begin(), advertised.end(), "cpu_bench"), advertised.end());
}

TEST_F(RunnerRegistryTest, GpuGatesUseLogicalCpusWithoutAGpu) {
  CapabilityProfile profile;
  // Memory and served family stay the same in both halves and the test describes no GPU; the
  // logical CPU count alone moves, from 8 to 4. The gate thus lies above 4 and no higher than 8.
  profile.memoryGB = 16;
  profile.cpu.logical = 8;
  auto registry = registryWith([] {
    WorkloadEnvironment environment;
    environment.servedFamilies = {"llm"};
    return environment;
  });
  const auto ids = registry->xpcWorkloadIds(profile);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "mlx_llm"), ids.end());
  profile.cpu.logical = 4;
  const auto fewer = registry->xpcWorkloadIds(profile);
  EXPECT_EQ(std::find(fewer.begin(), fewer.end(), "mlx_llm"), fewer.end());
}

// Text recognition and PDF operations need no model: built in whatever the
// manifest, each on its engine class.
TEST_F(RunnerRegistryTest, DocumentRunnersAreBuiltInWithoutAModel) {
  // Neither a manifest nor a changed environment is supplied, so the runners found below cannot
  // depend on one.
  const auto entries = RunnerRegistry::builtInRunners();
  auto registry = std::make_shared<RunnerRegistry>(io_.get_executor(), std::make_shared<exec::VirtualClock>(), entries,
                                                   [] { return WorkloadEnvironment{}; });
  for (const auto& [id, engine] : {std::pair{"vision_ocr", EngineClass::ane}, std::pair{"pdfkit_ops", EngineClass::cpu}}) {
    const auto runner = exec::runUntilComplete(io_, registry->runner(id));
    ASSERT_TRUE(runner) << id;
    EXPECT_EQ(exec::runUntilComplete(io_, runner->engineClass()), engine) << id;
  }
}

}  // namespace runner_registry_test
}  // namespace tolvane
