/*
 * Stages a small three-file model snapshot from a local TLS hub into a temporary model store and
 * checks what lands on disk, what was requested and what was reported. The fixture keeps file
 * contents, descriptor and destination in step, so a test scripts the hub or damages a file, calls
 * stage() or stageFailure(), then looks at hit counts, leftover staging folders and telemetry.
 * Several tests then open the result through VerifiedModelStore, the reading side of the same
 * layout. The host override set in SetUp is static state and has to be cleared again in TearDown.
 * Two tests leave the process: one forks into other accounts, one runs this binary again and kills
 * it mid-stage.
 */
#include "app/Models/model_snapshot_stager.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/Models/disk_space.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/model_stage_telemetry.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/shared_model_store_layout.h"
#include "app/Security/verified_model_store.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/scoped_env.h"
#include "platform/http/http_error.h"
#include "platform/http/tls_settings.h"
#include "test-support/coordinator/model_hub_routes.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace model_snapshot_stager_test {

namespace fs = std::filesystem;
using File = ModelSnapshotDescriptor::File;
using ModelSnapshotStager::StageError;

const std::string kRepo = "org/whisper-test";
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

// Serves as the key for scripting the hub as well as for reading its counters, so both sides must
// build it here. For config.json it gives "/org/whisper-test/resolve/<revision>/config.json".
std::string hubPath(const std::string& file) { return "/" + kRepo + "/resolve/" + kRevision + "/" + file; }
// Keyed by the hash of the bytes, not by repo or file name: changed content moves to another
// mirror path, and two files with equal bytes would share one.
std::string mirrorPath(const std::string& content) { return "/v1/model-artifacts/" + crypto::sha256Hex(content); }

// Member order matters: hub_ is built on server_, and tmp_ and group_ take their values from dir_,
// so each must be declared after what it uses. Destruction runs the other way round, which keeps
// dir_ alive until its users are gone.
class ModelSnapshotStagerTest : public ::testing::Test {
 protected:
  testing::TestCoordinator server_{testing::ModelHubRoutes::serverOptions()};
  testing::ModelHubRoutes hub_{server_};
  testing::TempDir dir_{"stager"};
  // Set while the fixture is constructed, so the scratch directory that SetUp asks for is already
  // looked up under this test's own TMPDIR.
  files::testing::ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  // Keyed and iterated by path, while files_ keeps the order of the addFile calls. Both must
  // describe the same bytes, or the descriptor would reject what the hub serves.
  std::map<std::string, std::string> contents_;
  std::vector<File> files_;
  // Just a path at first. The shared-store tests create it themselves with a setgid mode, and the
  // child of the kill test replaces it with its parent's folder.
  fs::path group_ = dir_ / "group";

  void SetUp() override {
    // Has to come before the first stage: the server presents a certificate of its own test CA,
    // which the client would otherwise not accept.
    http::addTestingTrustAnchor(server_.caCertificatePem());
    ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(server_.port()));
    // Made up front because one test calls fs::is_empty on it, which throws for a missing path.
    fs::create_directories(ComputeServicePrivateScratch::directory());
    addFile("config.json", "{\"model_type\":\"whisper\"}");
    // Large enough to be cut in the middle: the resume test ends the first body after 100,000 of
    // these 300,000 bytes.
    addFile("weights/model.safetensors", testing::ModelHubRoutes::generatedContent(300'000));
    // A plain run of 5000 letters makes variants easy to build: 4999 or 5001 for a wrong size,
    // 5000 of another letter for a right size with a wrong hash.
    addFile("tokenizer.json", std::string(5000, 't'));
  }
  void TearDown() override {
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  void addFile(const std::string& path, std::string content) {
    // Hash and size are taken before the next line moves the string away; in the other order they
    // would describe a moved-from string.
    files_.push_back({path, crypto::sha256Hex(content), static_cast<std::int64_t>(content.size())});
    contents_[path] = std::move(content);
  }
  // Every file on the hub (its per-revision path), none on the mirror.
  void serveAllOnHub() {
    for (const auto& [path, content] : contents_) hub_.serve(hubPath(path), content);
  }
  // Built from files_ on each call. The tree hash is also the last part of destination(), so a
  // different file list would mean a different folder.
  ModelSnapshotDescriptor descriptor() const {
    return ModelSnapshotDescriptor("MLXWhisper", kRepo, kRevision, files_, ModelSnapshotDescriptor::canonicalTreeSHA256(files_));
  }
  // The model store of this test: a folder of its own (the child of the kill
  // test is handed its parent's).
  fs::path modelRoot() const { return group_ / "VerifiedModels"; }
  // More than a path join: it can throw a StoreError when the store's folders cannot be given the
  // right mode, which the cross-account test provokes with a narrow umask.
  fs::path destination() const {
    return VerifiedModelStore::hostSnapshotDestination(modelRoot(), "MLXWhisper", descriptor().treeSHA256);
  }

  // The idle limit of 300 ms lets the stalled-server case fail quickly. Tests that need a stall to
  // last raise it to 30 or 60 seconds.
  ModelSnapshotStager::StageOptions fastOptions() const {
    ModelSnapshotStager::StageOptions options;
    options.limits.idleTimeout = std::chrono::milliseconds(300);
    return options;
  }
  // Blocks until the stage has finished. A failure inside it comes out here as the original
  // exception type, which the tests for StageError and CancellationError depend on.
  fs::path stage(exec::TaskContext context, ModelSnapshotStager::StageOptions options) {
    return testing::runSync(ModelSnapshotStager::stage(std::move(context), descriptor(), destination(), std::move(options)));
  }
  fs::path stage() { return stage(exec::TaskContext(), fastOptions()); }
  // Gives the error text, or an empty string if the stage succeeded, so comparing with an expected
  // message also fails on an unexpected success. Refusals are appended to refusals_ and not
  // cleared here; a caller that counts them per run clears the list first.
  std::string stageFailure(ModelSnapshotStager::StageOptions options) {
    try {
      stage(exec::TaskContext().with(ModelStageRefusalTelemetry::Sink{
                [this](const ModelStageRefusal& refusal) { refusals_.push_back(refusal); }}),
            std::move(options));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
  // Counts the staging folders in the store. Expected to be 0 after a stage has ended, whether it
  // succeeded or threw, and 1 while the killed child is at work.
  std::size_t stagingLeft() const { return SharedModelStoreLayout::stagingDirectories(modelRoot()).size(); }
  std::vector<ModelStageRefusal> refusals_;  // what stageFailure's job would quarantine
};

TEST_F(ModelSnapshotStagerTest, StagesFromTheHubAndTheComputeServiceStoreOpensIt) {
  serveAllOnHub();
  ModelStageEvidenceCollector evidence;
  std::vector<double> progress;
  auto options = fastOptions();
  options.progress = [&](double f) { progress.push_back(f); };
  const fs::path placed = stage(exec::TaskContext().with(evidence.sink()), options);
  EXPECT_EQ(placed, destination());
  // One report for each of the three downloaded files, the last at exactly 1.0. When all files
  // come from seeds there is a single report instead, as the seeds test shows.
  EXPECT_EQ(progress.size(), 3u);
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  ASSERT_EQ(evidence.values().size(), 1u);
  EXPECT_EQ(evidence.values()[0].source, "network_download");
  EXPECT_EQ(evidence.values()[0].fileCount, 3);
  EXPECT_EQ(stagingLeft(), 0u);
  // Each file was asked of the mirror first (which has none), then of the hub.
  EXPECT_EQ(hub_.hits(mirrorPath(contents_["config.json"])), 1u);
  EXPECT_EQ(hub_.hits(hubPath("config.json")), 1u);

  // The compute service's side reads the same layout and verifies its private copy.
  const fs::path copy = VerifiedModelStore::materializeFromModelRoot(modelRoot(), descriptor());
  std::ifstream in(copy / "weights/model.safetensors", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents_["weights/model.safetensors"]);

  // A second stage is a cache hit without any request.
  const auto before = server_.requests().size();
  ModelStageEvidenceCollector again;
  stage(exec::TaskContext().with(again.sink()), fastOptions());
  EXPECT_EQ(server_.requests().size(), before);
  // at(0) throws if no evidence was recorded, which fails the test, where operator[] on an empty
  // vector would be undefined behaviour.
  EXPECT_EQ(again.values().at(0).source, "verified_cache");
}

TEST_F(ModelSnapshotStagerTest, AFileSwappedAfterVerificationIsCaughtByTheServicesCopy) {
  serveAllOnHub();
  stage();
  // Passes on the fresh snapshot, which makes the same call after the swap a comparison of before
  // and after.
  ModelSnapshotStager::verifyStructure(descriptor(), destination());
  // Same name and size, other bytes, put in after the app's check.
  const fs::path swapped = destination() / "weights/model.safetensors.new";
  {
    // The inner block closes the stream before the rename, so all 300,000 bytes are in the file
    // when it takes over the real name.
    std::ofstream out(swapped, std::ios::binary);
    out << std::string(contents_["weights/model.safetensors"].size(), 'S');
  }
  fs::rename(swapped, destination() / "weights/model.safetensors");
  // Still passes, because names and sizes are unchanged and this check does not look at the
  // content. Finding the swap is left to the hashing of the service's copy.
  EXPECT_NO_THROW(ModelSnapshotStager::verifyStructure(descriptor(), destination()));
  // Refused whichever way the copy was made (a clone is hashed afterwards, a byte copy while copying).
  EXPECT_THROW(VerifiedModelStore::materializeFromModelRoot(modelRoot(), descriptor()), std::exception);
  EXPECT_TRUE(fs::is_empty(ComputeServicePrivateScratch::directory())) << "no private copy is left";
}

TEST_F(ModelSnapshotStagerTest, AnotherLiveReservationOfTheFreeSpaceRefusesTheStageBeforeAnyDownload) {
  serveAllOnHub();
  const fs::path parent = destination().parent_path();
  // The volume shows a fixed free size, so other processes filling or freeing
  // the real disk meanwhile change nothing here.
  constexpr std::int64_t kSpare = 64'000'000;
  DiskSpace::VolumeProbe volumes = DiskSpace::VolumeProbe::system();
  // With free space of margin + 64,000,000 and the other reservation holding 64,000,000, what
  // remains is the margin alone, hence the "0 bytes available" in the message.
  volumes.freeBytes = [](const fs::path&) { return DiskSpace::kSafetyMarginBytes + kSpare; };
  auto options = fastOptions();
  options.volumes = volumes;
  // Another download holds all the space the volume has beyond the margin.
  auto other = DiskSpace::reserve({{parent, kSpare}}, volumes);
  const std::string failure = stageFailure(options);
  // rfind with position 0 tests for a prefix. The number of bytes needed follows it and is left
  // open here.
  EXPECT_EQ(failure.rfind("Not enough free space on the model/cache or temporary volume: need ", 0), 0u) << failure;
  EXPECT_NE(failure.find("; 0 bytes available after other downloads."), std::string::npos) << failure;
  EXPECT_EQ(hub_.hits(hubPath("config.json")), 0u);
  EXPECT_EQ(stagingLeft(), 0u);
  other->release();
  // The same options now succeed: the three files come to 24 + 300,000 + 5,000 = 305,024 bytes,
  // far below the 64,000,000 given back.
  stage(exec::TaskContext(), options);
  EXPECT_EQ(DiskSpace::liveReservationCount(), 0u) << "the stage released its reservation";
}

TEST_F(ModelSnapshotStagerTest, ADamagedSnapshotIsRemovedAfterAJobOnlyUnderTheRemovalLease) {
  serveAllOnHub();
  stage();
  auto gate = ModelCacheAccess::make();
  const exec::TaskContext context;
  // An intact snapshot gives false although no other job holds a lease, so the later false results
  // have to be read together with their reasons.
  EXPECT_FALSE(ModelSnapshotStager::discardIfDamaged(context, descriptor(), destination(), *gate)) << "intact";
  // The temporary stream closes at the end of the statement, so the damage is on disk before the
  // next check. The size stays 5000, and only hashing can tell the difference.
  std::ofstream(destination() / "tokenizer.json", std::ios::binary | std::ios::trunc) << std::string(5000, 'X');
  {
    // The lease lasts until the end of the block. While it is held the removal lease cannot be
    // had, and the damaged folder stays.
    auto otherJob = gate->beginUse();
    EXPECT_FALSE(ModelSnapshotStager::discardIfDamaged(context, descriptor(), destination(), *gate));
    EXPECT_TRUE(fs::exists(destination())) << "another job still uses it";
  }
  exec::CancelToken cancelled;
  cancelled.cancel();
  // No use lease is open any more, so the cancelled token is the one thing that holds back the
  // removal here. The call after it, with a live context, does remove the folder.
  EXPECT_FALSE(ModelSnapshotStager::discardIfDamaged(exec::TaskContext(exec::systemClock(), cancelled), descriptor(),
                                                     destination(), *gate));
  EXPECT_TRUE(fs::exists(destination())) << "a cancelled job triggers no re-hash and no removal";
  EXPECT_TRUE(ModelSnapshotStager::discardIfDamaged(context, descriptor(), destination(), *gate));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(ModelSnapshotStagerTest, APulseGoesOutAtOnceAndTheNextOnlyAfterTheInterval) {
  serveAllOnHub();
  std::vector<ModelStageProgressPulse> pulses;
  // Nothing advances this clock, so the pulse interval never elapses however long the stage really
  // takes. Any second pulse would have to come from a wrong timer.
  auto clock = std::make_shared<exec::VirtualClock>();
  const exec::TaskContext context = exec::TaskContext(clock).with(
      ModelStageProgressTelemetry::Sink{[&](const ModelStageProgressPulse& pulse) { pulses.push_back(pulse); }});
  stage(context, fastOptions());
  ASSERT_EQ(pulses.size(), 1u) << "the virtual clock never reached 20 s";
  EXPECT_EQ(pulses[0], (ModelStageProgressPulse{"MLXWhisper", kRepo, kRevision, descriptor().treeSHA256}));
  // Without a bound sink there is no pulse task at all.
  asio::io_context io;
  EXPECT_EQ(ModelStageProgressTelemetry::start(exec::TaskContext(), io.get_executor(), descriptor(),
                                               ModelSnapshotStager::kPulseInterval),
            nullptr);
}

TEST_F(ModelSnapshotStagerTest, AChangedFileIsRestagedAndItsIntactSiblingsAreReused) {
  serveAllOnHub();
  stage();
  std::ofstream(destination() / "tokenizer.json", std::ios::binary | std::ios::trunc) << std::string(5000, 'X');
  // Taken after the first stage, so an unchanged count proves that the large file was not fetched
  // again.
  const auto before = hub_.hits(hubPath("weights/model.safetensors"));
  ModelStageEvidenceCollector evidence;
  stage(exec::TaskContext().with(evidence.sink()), fastOptions());
  EXPECT_NO_THROW(ModelSnapshotStager::verify(descriptor(), destination()));
  EXPECT_EQ(hub_.hits(hubPath("weights/model.safetensors")), before) << "reused from the damaged destination";
  // One request from the first stage and one for the replacement of the damaged file.
  EXPECT_EQ(hub_.hits(hubPath("tokenizer.json")), 2u);
  // The evidence names the local source even though tokenizer.json came over the network this
  // time; the other two files were reused.
  EXPECT_EQ(evidence.values().at(0).source, "local_snapshot");
}

TEST_F(ModelSnapshotStagerTest, ResumesABodyCutOffMidwayWithARangeRequest) {
  serveAllOnHub();
  hub_.fail(hubPath("weights/model.safetensors"), {.truncateAfter = 100'000});
  stage();
  // The first request carries no Range header and is recorded as an empty string. The second
  // starts at the first missing byte: bytes 0 to 99,999 had arrived, so it asks from 100,000.
  EXPECT_EQ(hub_.ranges(hubPath("weights/model.safetensors")),
            (std::vector<std::string>{"", "bytes=100000-"}));
  // Hashing the joined file shows that the two parts meet without a gap or an overlap, which the
  // request list alone could not.
  EXPECT_NO_THROW(ModelSnapshotStager::verify(descriptor(), destination()));
}

TEST_F(ModelSnapshotStagerTest, FollowsAllowedRedirectsAndRefusesOthers) {
  serveAllOnHub();
  hub_.serve("/blob/weights", contents_["weights/model.safetensors"]);
  hub_.fail(hubPath("weights/model.safetensors"), {.redirectTo = "https://cdn-lfs.hf.test/blob/weights"});
  stage();
  EXPECT_EQ(hub_.hits("/blob/weights"), 1u);

  // Without this the next stage would find a verified snapshot and never ask the hub for the
  // redirected file.
  fs::remove_all(destination());
  hub_.fail(hubPath("config.json"), {.redirectTo = "https://example.test/config.json"});
  // A redirect to a host outside the allowed ones is not followed; its own 302 status becomes the
  // failure.
  EXPECT_EQ(stageFailure(fastOptions()), "Model snapshot download failed (HTTP 302, config.json)");
  EXPECT_EQ(stagingLeft(), 0u);
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(ModelSnapshotStagerTest, RedirectsAreBoundedToTenHops) {
  serveAllOnHub();
  auto chain = [&](int from) {  // /hop/<k> redirects to /hop/<k+1> for k in [from, 10]; /hop/11 is the file
    for (int k = from; k <= 10; ++k) {
      hub_.fail("/hop/" + std::to_string(k), {.redirectTo = "https://cdn-lfs.hf.test/hop/" + std::to_string(k + 1)});
    }
  };
  hub_.serve("/hop/11", contents_["config.json"]);
  // Together with the redirect from the hub path to /hop/2 this makes ten: one to reach /hop/2,
  // then nine from /hop/2 through /hop/10, the last landing on /hop/11.
  chain(2);
  hub_.fail(hubPath("config.json"), {.redirectTo = "https://cdn-lfs.hf.test/hop/2"});
  stage();  // ten hops reach the file
  EXPECT_EQ(hub_.hits("/hop/11"), 1u);
  fs::remove_all(destination());
  // Starting at /hop/1 adds one more redirect, eleven in all, which goes over the limit.
  chain(1);
  hub_.fail(hubPath("config.json"), {.redirectTo = "https://cdn-lfs.hf.test/hop/1"});
  EXPECT_EQ(stageFailure(fastOptions()), std::string(http::Error::describe(http::Error::Code::httpTooManyRedirects)));
  // Still the single hit of the first half: the eleventh redirect is not followed, so the file
  // itself is never requested.
  EXPECT_EQ(hub_.hits("/hop/11"), 1u);
}

TEST_F(ModelSnapshotStagerTest, ServerFailuresTable) {
  // One way for the hub to go wrong and the exact message it must lead to. The size cases sit one
  // byte either side of 5000; "changed byte" keeps 5000 with 4999 't' and one 'u', so it passes
  // the size check and fails at the hash.
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string failure;
  } cases[] = {
      {"missing everywhere", [&] { hub_.remove(hubPath("config.json")); },
       "Model snapshot download failed (HTTP 404, config.json)"},
      {"server error", [&] { hub_.fail(hubPath("config.json"), {.status = 503}); },
       "Model snapshot download failed (HTTP 503, config.json)"},
      {"one byte short", [&] { hub_.serve(hubPath("tokenizer.json"), std::string(4999, 't')); },
       "Model snapshot file size mismatch: tokenizer.json"},
      {"one byte long", [&] { hub_.serve(hubPath("tokenizer.json"), std::string(5001, 't')); },
       "Model snapshot file size mismatch: tokenizer.json"},
      {"changed byte", [&] { hub_.serve(hubPath("tokenizer.json"), std::string(4999, 't') + "u"); },
       "Model snapshot file checksum mismatch: tokenizer.json"},
      {"stalls after the head", [&] { hub_.fail(hubPath("config.json"), {.stallAfterHead = true}); },
       std::string(http::Error::describe(http::Error::Code::timedOut))},
  };
  for (const auto& c : cases) {
    // Puts the good contents back before each case, since the previous one removed or replaced a
    // file.
    serveAllOnHub();
    c.script();
    refusals_.clear();
    EXPECT_EQ(stageFailure(fastOptions()), c.failure) << c.name;
    EXPECT_FALSE(fs::exists(destination())) << c.name;
    EXPECT_EQ(stagingLeft(), 0u) << c.name;
    // A body unlike its descriptor is a refused input: one quarantine record
    // naming the host that sent it; a status or a stall is not.
    const bool refused = c.failure.find("mismatch") != std::string::npos;
    // An ASSERT, because the lines below read refusals_[0] and need it to exist.
    ASSERT_EQ(refusals_.size(), refused ? 1u : 0u) << c.name;
    if (refused) {
      EXPECT_EQ(refusals_[0].host, ModelArtifactHosts::current().hubMainDomain) << c.name;
      EXPECT_EQ(refusals_[0].message, c.failure) << c.name;
    }
  }
  // The mirror answering 404 and the hub the file: staged from the hub.
  serveAllOnHub();
  // With the file also on the mirror, which is asked first, the hub's count for tokenizer.json
  // must not move.
  hub_.serve(mirrorPath(contents_["tokenizer.json"]), contents_["tokenizer.json"]);
  const auto before = hub_.hits(hubPath("tokenizer.json"));
  stage();
  EXPECT_EQ(hub_.hits(hubPath("tokenizer.json")), before) << "the mirror served it";
}

TEST_F(ModelSnapshotStagerTest, CancellingStopsAtOnceWithoutTryingFurtherSources) {
  serveAllOnHub();
  hub_.serve(mirrorPath(contents_["config.json"]), contents_["config.json"]);
  // The mirror has the file but stalls after the response head, so the stage is waiting inside its
  // first source when the cancel arrives.
  hub_.fail(mirrorPath(contents_["config.json"]), {.stallAfterHead = true});
  exec::CancelToken token;
  // The thread cancels its own copy of the token; copies share one state, so the stage holding
  // another copy sees it.
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  auto options = fastOptions();
  // Far longer than the 100 ms before the cancel. With the usual 300 ms limit, a timeout could end
  // the stage instead and hide a cancel that does not work.
  options.limits.idleTimeout = std::chrono::seconds(30);
  EXPECT_THROW(stage(exec::TaskContext(exec::systemClock(), token), options), exec::CancellationError);
  // Must be reached on each path: destroying a joinable std::thread ends the process. The check
  // above is an EXPECT, which records a failure and carries on.
  canceller.join();
  EXPECT_EQ(hub_.hits(hubPath("config.json")), 0u);
  EXPECT_EQ(stagingLeft(), 0u);
}

TEST_F(ModelSnapshotStagerTest, DestinationRulesAndCacheChecks) {
  serveAllOnHub();
  // A leading dot marks hidden folders such as the staging ones, so a snapshot must not be placed
  // under such a name.
  const fs::path hidden = destination().parent_path() / ("." + descriptor().treeSHA256);
  EXPECT_THROW(testing::runSync(ModelSnapshotStager::stage(exec::TaskContext(), descriptor(), hidden, fastOptions())),
               StageError);
  EXPECT_FALSE(fs::exists(hidden));
  const exec::TaskContext context;
  try {
    ModelSnapshotStager::requireCachedSnapshot(context, descriptor(), destination());
    // FAIL() returns from the test instead of throwing, so the catch below does not swallow it.
    FAIL();
  } catch (const StageError& error) {
    EXPECT_STREQ(error.what(), "policy_blocked: verified model cache is missing or damaged");
  }
  stage();
  EXPECT_NO_THROW(ModelSnapshotStager::requireCachedSnapshot(context, descriptor(), destination()));
  // Same sizes, changed content: a cache hit only without content hashing.
  std::ofstream(destination() / "tokenizer.json", std::ios::binary | std::ios::trunc) << std::string(5000, 'X');
  // This check hashes the content and therefore refuses a file whose size is right but whose bytes
  // changed.
  EXPECT_THROW(ModelSnapshotStager::requireCachedSnapshot(context, descriptor(), destination()), StageError);
  auto options = fastOptions();
  options.contentHashOnCacheHit = false;
  // With hashing off, matching sizes are enough for a hit, so the damaged file is accepted and no
  // request is made.
  const auto before = server_.requests().size();
  stage(exec::TaskContext(), options);
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(ModelSnapshotStagerTest, LocalSnapshotStageCopiesWhileHashing) {
  const fs::path local = dir_ / "hub-cache-snapshot";
  for (const auto& [path, content] : contents_) {
    fs::create_directories((local / path).parent_path());
    std::ofstream(local / path, std::ios::binary) << content;
  }
  ModelStageEvidenceCollector evidence;
  const exec::TaskContext context = exec::TaskContext().with(evidence.sink());
  EXPECT_EQ(ModelSnapshotStager::stageFromLocalSnapshot(context, descriptor(), local, destination(), true, false),
            destination());
  EXPECT_EQ(evidence.values().at(0).source, "local_snapshot");
  EXPECT_EQ(server_.requests().size(), 0u);
  fs::remove_all(destination());
  // Appending one byte makes the file 5001 long against the 5000 in the descriptor, and the copy
  // is refused for its size.
  std::ofstream(local / "tokenizer.json", std::ios::binary | std::ios::app) << "x";
  try {
    ModelSnapshotStager::stageFromLocalSnapshot(context, descriptor(), local, destination(), true, false);
    FAIL();
  } catch (const StageError& error) {
    EXPECT_STREQ(error.what(), "Model snapshot file size mismatch: tokenizer.json");
  }
  EXPECT_FALSE(fs::exists(destination()));
  // A missing source file surfaces as a filesystem_error, not a StageError. The oversized
  // tokenizer.json is still there, so config.json has to be what stops this run.
  fs::remove(local / "config.json");
  EXPECT_THROW(ModelSnapshotStager::stageFromLocalSnapshot(context, descriptor(), local, destination(), true, false),
               fs::filesystem_error);
}

TEST_F(ModelSnapshotStagerTest, SeedsRankSiblingsAndNeverUseHiddenOrLinkedOnes) {
  const fs::path parent = destination().parent_path();
  // Writes a sibling snapshot folder holding some of the real files. The names must be known ones:
  // contents_[p] would silently add an empty entry for an unknown path.
  auto sibling = [&](const std::string& name, std::vector<std::string> paths) {
    for (const auto& p : paths) {
      fs::create_directories((parent / name / p).parent_path());
      std::ofstream(parent / name / p, std::ios::binary) << contents_[p];
    }
    return parent / name;
  };
  const fs::path one = sibling(std::string(64, '1'), {"config.json"});
  const fs::path three = sibling(std::string(64, '3'), {"config.json", "tokenizer.json", "weights/model.safetensors"});
  // This staging folder holds two matching files and would rank above the one-file sibling if
  // hidden names were considered.
  sibling("." + std::string(64, '4') + ".staging-X", {"config.json", "tokenizer.json"});
  // Points at the complete sibling, so if links were followed it would match all three files and
  // show up in the list.
  fs::create_directory_symlink(three, parent / std::string(64, '5'));
  const fs::path local = dir_ / "local";
  fs::create_directories(local);
  // The given local folder comes first although it is empty; then the siblings by matching files,
  // three before one.
  EXPECT_EQ(ModelSnapshotStager::localSeeds(descriptor(), destination(), local, 8), (std::vector<fs::path>{local, three, one}));
  // With no local folder and a limit of one, just the best sibling is left.
  EXPECT_EQ(ModelSnapshotStager::localSeeds(descriptor(), destination(), std::nullopt, 1), (std::vector<fs::path>{three}));

  // Everything comes from the seeds: no request, and the reused files end 0600.
  fs::permissions(three / "config.json", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ModelStageEvidenceCollector evidence;
  std::vector<double> progress;
  auto options = fastOptions();
  options.progress = [&](double f) { progress.push_back(f); };
  stage(exec::TaskContext().with(evidence.sink()), options);
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(progress, (std::vector<double>{1.0}));
  EXPECT_EQ(evidence.values().at(0).source, "local_snapshot");
  // Masking with perms::all leaves the nine rwx bits, so special bits such as setgid do not affect
  // the comparison.
  EXPECT_EQ(fs::status(destination() / "config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Modes of every folder and file of the store below `root`, by path.
std::map<std::string, mode_t> modesBelow(const fs::path& root) {
  std::map<std::string, mode_t> modes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat looks at a link itself and not its target; links are then left out, as their mode bits
    // control no access. An entry whose lstat fails is left out too.
    if (::lstat(entry.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      // 07777 keeps setuid, setgid and sticky beside the rwx bits, which the callers need to tell
      // 02750 from 0750.
      modes[fs::relative(entry.path(), root).string()] = st.st_mode & 07777;
    }
  }
  return modes;
}

// In the packaged shared folder (setgid, the service's group) a staged
// snapshot is the group's to read and nobody else's, whichever way its files
// came: downloaded, reused from a sibling, or copied from a local snapshot.
TEST_F(ModelSnapshotStagerTest, InTheSharedStoreTheSnapshotIsReadableByTheStoresGroupAlone) {
  fs::create_directory(group_);
  // Set with chmod since create_directory applies the umask. The 2 in 02750 is setgid: entries
  // created inside take the folder's group, and new folders pass the bit on.
  ASSERT_EQ(::chmod(group_.c_str(), 02750), 0);
  serveAllOnHub();
  const fs::path local = dir_ / "local";
  for (const auto& [path, content] : contents_) {
    fs::create_directories((local / path).parent_path());
    std::ofstream(local / path, std::ios::binary) << content;
  }
  const std::string tree = descriptor().treeSHA256;
  const std::string snapshot = "VerifiedModels/snapshots/MLXWhisper/" + tree;
  // Checks the tree in three classes: folders at or below the snapshot, the store's other folders
  // above it, and files. It then reads the snapshot from the service's side, so the modes are also
  // tried in use.
  auto expectShared = [&](const char* how) {
    for (const auto& [path, mode] : modesBelow(group_)) {
      const bool folder = fs::is_directory(group_ / path);
      if (path.rfind(snapshot, 0) == 0 && folder) {
        EXPECT_EQ(mode & 0777, 0750u) << how << ": " << path;  // its setgid bit is the kernel's to keep
      } else if (folder) {
        EXPECT_EQ(mode, 02750u) << how << ": " << path;  // store levels hand the group down
      } else {
        EXPECT_EQ(mode, 0640u) << how << ": " << path;
      }
    }
    EXPECT_NO_THROW(VerifiedModelStore::materializeFromModelRoot(modelRoot(), descriptor())) << how;
  };
  stage();
  expectShared("downloaded");
  const fs::path sibling = destination().parent_path() / std::string(64, '1');
  // Moving the snapshot to another 64-character name empties the destination and leaves a full
  // sibling, which the next stage can take its files from.
  fs::rename(destination(), sibling);
  const auto requests = server_.requests().size();
  stage();
  EXPECT_EQ(server_.requests().size(), requests) << "the second stage reuses the sibling's files";
  // Removed before the check: the sibling's path lies outside the snapshot prefix, so its folders
  // would be measured against the 02750 rule for store levels.
  fs::remove_all(sibling);
  expectShared("reused");
  // Leaves no snapshot in place, so the next call has to copy from the local folder and cannot end
  // as a cache hit.
  fs::remove_all(destination());
  ModelSnapshotStager::stageFromLocalSnapshot(exec::TaskContext(), descriptor(), local, destination(), true, false);
  expectShared("copied");
}

// The packaged install across accounts: the app stages as its own user into
// the folder the package made for it; the compute service, under an account
// of its own holding the store's group, verifies and copies the snapshot; an
// account without the group is told which folder it may not read.
TEST_F(ModelSnapshotStagerTest, TheServicesAccountReadsTheAppsSharedStoreThroughTheGroupAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "staging and reading under other uids needs root";
  constexpr uid_t kApp = 61300;
  constexpr uid_t kService = 61301;
  constexpr uid_t kStranger = 61302;
  constexpr gid_t kStoreGroup = 61310;
  // The other accounts must be able to pass through the test's root folder to reach the store,
  // their scratch and the local snapshot.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  fs::create_directory(group_);
  ASSERT_EQ(::chown(group_.c_str(), kApp, kStoreGroup), 0);
  // The owner may write, the store's group may list and enter, and others get nothing. The service
  // is not the owner, so its access rests on the group bits alone.
  ASSERT_EQ(::chmod(group_.c_str(), 02750), 0);
  const fs::path local = dir_ / "local";
  for (const auto& [path, content] : contents_) {
    fs::create_directories((local / path).parent_path());
    std::ofstream(local / path, std::ios::binary) << content;
    // The source files belong to root here, so they need 0644 and their folders 0755 for the app's
    // account to read them.
    fs::permissions(local / path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  }
  fs::permissions(local / "weights", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(local, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // Each account's private scratch, as its unit's PrivateTmp= gives it.
  for (uid_t uid : {kService, kStranger}) {
    const fs::path scratch = dir_ / ("tmp-" + std::to_string(uid));
    fs::create_directory(scratch);
    ASSERT_EQ(::chown(scratch.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(scratch.c_str(), 0700), 0);
  }
  // Runs `body` in a child as `uid` with `groups`; its exit code.
  auto as = [&](uid_t uid, std::vector<gid_t> groups, mode_t umask, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("TMPDIR", (dir_ / ("tmp-" + std::to_string(uid))).c_str(), 1);
      // Groups go first and the uid last: after setuid gives up root, the process may no longer
      // change its groups. The child leaves through _exit, so the fixture's destructors do not run
      // there and the parent keeps its folder.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
      ::umask(umask);
      try {
        ::_exit(body());
      } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        ::_exit(101);
      }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
  };
  // The app's account gets no supplementary groups and its gid equals its uid, so the store's
  // group on the new files can come only from the setgid folders.
  const int staged = as(kApp, {}, 0022, [&] {
    ModelSnapshotStager::stageFromLocalSnapshot(exec::TaskContext(), descriptor(), local, destination(), true, false);
    return 0;
  });
  ASSERT_EQ(staged, 0);
  for (const auto& entry : fs::recursive_directory_iterator(group_)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kStoreGroup) << entry.path() << " carries the store's group";
    // Links are skipped because Linux reports 0777 for them whatever the access to their target.
    if (!S_ISLNK(st.st_mode)) EXPECT_EQ(st.st_mode & 0007, 0u) << entry.path() << " is closed to others";
  }
  // The umask 0077 keeps the private copy to the service. The whole content is compared, and a
  // difference becomes exit code 1.
  const int read = as(kService, {kStoreGroup}, 0077, [&] {
    fs::create_directories(ComputeServicePrivateScratch::directory());
    const fs::path copy = VerifiedModelStore::materializeFromModelRoot(modelRoot(), descriptor());
    std::ifstream in(copy / "weights/model.safetensors", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {}) == contents_["weights/model.safetensors"] ? 0 : 1;
  });
  EXPECT_EQ(read, 0) << "the service's account holding the group could not read the snapshot";
  // For success the error must have the kind unavailable and its text must contain the store's
  // root path; a StoreError lacking either gives 2, another kind of exception 101.
  const int refused = as(kStranger, {}, 0077, [&] {
    fs::create_directories(ComputeServicePrivateScratch::directory());
    try {
      VerifiedModelStore::materializeFromModelRoot(modelRoot(), descriptor());
      return 1;
    } catch (const VerifiedModelStore::StoreError& error) {
      const bool named = std::string(error.what()).find(modelRoot().string()) != std::string::npos;
      return error.kind() == VerifiedModelStore::StoreError::Kind::unavailable && named ? 0 : 2;
    }
  });
  EXPECT_EQ(refused, 0) << "1: an account without the group read the store, 2: not told which folder";

  // An app whose umask keeps the group out is refused before it stages, with the reason.
  fs::remove_all(modelRoot());
  const int narrow = as(kApp, {}, 0077, [&] {
    try {
      // Asking for the destination is enough to trigger the refusal, as this is where the store's
      // folders are prepared. A umask of 0077 would strip the group bits from them.
      destination();
      return 1;
    } catch (const VerifiedModelStore::StoreError& error) {
      return std::string(error.what()).find("umask") != std::string::npos ? 0 : 2;
    }
  });
  EXPECT_EQ(narrow, 0) << "1: a store folder the service cannot read was made, 2: without the reason";
  EXPECT_FALSE(fs::exists(modelRoot()));
}

TEST_F(ModelSnapshotStagerTest, ReapsAbandonedStagingUnderTheRemovalLease) {
  const fs::path root = modelRoot();
  // Built with the layout's own naming function, so the reaper must recognise it as a staging
  // folder. No process holds it, which makes it abandoned.
  const fs::path left = SharedModelStoreLayout::frameworkDirectory(root, "MLXWhisper") /
                        SharedModelStoreLayout::newStagingName(std::string(64, 'a'));
  fs::create_directories(left / "weights");
  auto gate = ModelCacheAccess::make();
  {
    // An open use lease blocks the reaper, which then reports 0 and leaves the folder; after the
    // block the same call reports 1.
    auto use = gate->beginUse();
    EXPECT_EQ(ModelSnapshotStager::reapAbandonedStaging(root, *gate), 0u);
    EXPECT_TRUE(fs::exists(left));
  }
  EXPECT_EQ(ModelSnapshotStager::reapAbandonedStaging(root, *gate), 1u);
  EXPECT_FALSE(fs::exists(left));
}

// The child half of the kill test: stages against the parent's hub and hangs
// on the last file until the parent kills it. Skipped when run on its own.
TEST_F(ModelSnapshotStagerTest, KilledStageChild) {
  const char* port = std::getenv("TOLVANE_STAGER_CHILD_PORT");
  if (port == nullptr) GTEST_SKIP() << "run by KillDuringAStageLeavesNothingTheStoreAccepts";
  // The parent sets all three variables together, so once the port is present the other two are
  // expected to be as well.
  std::ifstream caFile(std::getenv("TOLVANE_STAGER_CHILD_CA"));
  http::addTestingTrustAnchor(std::string(std::istreambuf_iterator<char>(caFile), {}));
  // Replaces the override from SetUp, which points at this process's own server, with the parent's
  // port.
  ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(static_cast<std::uint16_t>(std::stoi(port))));
  // modelRoot() and destination() are worked out from group_ on each call, so this one assignment
  // moves the whole store. The descriptor matches the parent's because the same SetUp builds it.
  group_ = std::getenv("TOLVANE_STAGER_CHILD_GROUP");
  auto options = fastOptions();
  // Longer than the parent's wait of up to 30 seconds, so the stage does not time out and clean up
  // before it is killed.
  options.limits.idleTimeout = std::chrono::seconds(60);
  stage(exec::TaskContext(), options);
  ADD_FAILURE() << "the parent should have killed this stage";
}

TEST_F(ModelSnapshotStagerTest, KillDuringAStageLeavesNothingTheStoreAcceptsAndTheNextStartReapsIt) {
  serveAllOnHub();
  // The head arrives but no body follows, which holds the child at a known point with its staging
  // folder open.
  hub_.fail(hubPath("weights/model.safetensors"), {.stallAfterHead = true});
  const fs::path caPath = dir_ / "ca.pem";
  std::ofstream(caPath) << server_.caCertificatePem();
  // Built before fork: the child only execs (a fresh process of this test
  // binary running the child half).
  std::vector<std::string> env{"TOLVANE_STAGER_CHILD_PORT=" + std::to_string(server_.port()),
                               "TOLVANE_STAGER_CHILD_CA=" + caPath.string(),
                               "TOLVANE_STAGER_CHILD_GROUP=" + (dir_ / "group").string(),
                               "TMPDIR=" + dir_.path().string()};
  // These pointers lead into the strings of env, so env must stay alive and unchanged until
  // execve. The null pointer ends the list, as execve requires.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=ModelSnapshotStagerTest.KilledStageChild";
  std::string name = "stager-child";
  char* argv[] = {name.data(), filter.data(), nullptr};
  // execve returns only when it fails, and the child then leaves with 127 without running the rest
  // of this test. The WIFSIGNALED check below would notice such an early exit.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  // Wait until the child has placed two files and hangs on the third.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The hub lives in this process, so its hit counter tells how far the child has come. If the
  // deadline passes first, the loop just ends and the checks below fail.
  while (hub_.hits(hubPath("weights/model.safetensors")) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A start reap while the child still stages leaves its staging alone: the
  // lease gate is per process, the staging lock is not.
  EXPECT_EQ(ModelSnapshotStager::reapAbandonedStagingAtStart(modelRoot()), 0u);
  EXPECT_EQ(stagingLeft(), 1u);
  // SIGKILL cannot be caught, so no destructor or cleanup in the child gets to run and the staging
  // folder stays as it was.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting makes sure the child is gone; the kernel drops a dead process's file locks, so the
  // later reap can take the folder it left alone before.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  const fs::path root = modelRoot();
  const auto staging = SharedModelStoreLayout::stagingDirectories(root);
  // An ASSERT, because staging[0] is used right after it.
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_TRUE(fs::exists(staging[0] / "tokenizer.json"));
  std::size_t entries = 0;
  // Counts regular files and ignores folders such as weights. The two expected are config.json and
  // tokenizer.json; a partial weights file would make it three.
  for (const auto& entry : fs::recursive_directory_iterator(staging[0])) entries += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 2u) << "the interrupted download left no file behind";
  // Nothing the store would take: no snapshot folder, and the service refuses the model.
  EXPECT_EQ(ModelSnapshotCache::directory(root, "MLXWhisper", descriptor().treeSHA256), std::nullopt);
  try {
    VerifiedModelStore::materializeFromModelRoot(modelRoot(), descriptor());
    ADD_FAILURE();
  } catch (const VerifiedModelStore::StoreError& error) {
    // The store could be read but has no such model, a different kind from the unavailable that an
    // account without access gets.
    EXPECT_EQ(error.kind(), VerifiedModelStore::StoreError::Kind::modelUnavailable);
  }
  // The next start reaps it, and staging again succeeds.
  EXPECT_EQ(ModelSnapshotStager::reapAbandonedStagingAtStart(modelRoot()), 1u);
  EXPECT_EQ(stagingLeft(), 0u);
  // Run in the parent against the same store, which shows that the killed stage left nothing that
  // blocks a new one.
  stage();
  EXPECT_NO_THROW(VerifiedModelStore::materializeFromModelRoot(modelRoot(), descriptor()));
}

}  // namespace model_snapshot_stager_test
}  // namespace tolvane
