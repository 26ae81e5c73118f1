/*
 * Drives SystemMLXSpeechWorker::execute with injected dependencies that record the manifests
 * verified, the copies made and the cache limits set. One lexicon and one tiny model directory
 * serve the whole suite, while each test gets its own folder, resident store and clock. The tests
 * read the records to prove the order of steps as well as the results, for instance that a wrong
 * snapshot is not copied and a bad request is not verified. Two tests outside the fixture cover
 * the pin and the character count.
 */
#include "compute-service/SpeechSynthesis/mlx_speech_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "app/Models/served_catalog_store.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/SpeechSynthesis/speech_pcm.h"
#include "compute-service/resident_model_store.h"
#include "packages/voxmere/kokoro_model_test_support.h"
#include "packages/voxmere/lexora/lexicon_test_support.h"
#include "packages/voxmere/local_speech.h"
#include "packages/voxmere/random_source.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "test-support/filesystem/temp_dir.h"
#include "app/Execution/contract_error_test_support.h"

namespace tolvane {
namespace {

using SpeechError = XPCMLXSpeechContractError;
using voxmere::LocalSpeech;

const std::string kRevision(40, 'a');

// Called without arguments, this gives the descriptor that SetUp pins. The tree digest is computed
// from the file list, so passing another fileDigest changes treeSHA256 and no other field that the
// pin compares.
ModelSnapshotDescriptor speechDescriptor(std::string framework = "KokoroMLX",
                                         std::string repo = "example/Kokoro-test", std::string revision = kRevision,
                                         std::string fileDigest = std::string(64, 'b')) {
  std::vector<ModelSnapshotDescriptor::File> files = {{"config.json", std::move(fileDigest), 1, {}, {}, {}, {}}};
  // Computed before the return statement, because the order of constructor arguments is
  // unspecified and files is moved from there.
  const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
  return ModelSnapshotDescriptor(std::move(framework), std::move(repo), std::move(revision), std::move(files), tree);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct entries only, and throws if the folder is missing.
std::size_t filesIn(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

template <class Call>
int speechErrorCode(Call call) { return testing::contractErrorCode<SpeechError>(call); }

class SystemMLXSpeechWorkerTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The model directory is a master that materialize copies from, so jobs
  // may delete their copies without affecting later tests.
  static void SetUpTestSuite() {
    voxmere::testing::useOneComputeThread();
    lexicon_ = new voxmere::lexora::testing::LexiconFixture();
    modelDir_ = new testing::TempDir("mlx-speech-model");
    voxmere::testing::writeModelDirectory(modelDir_->path(), voxmere::testing::tinyConfig());
  }
  static void TearDownTestSuite() {
    delete modelDir_;
    delete lexicon_;
  }

  void SetUp() override {
    std::filesystem::create_directories(scratch());
    const ModelSnapshotDescriptor pinned = speechDescriptor();
    // The pin matches the default descriptor, so an unchanged fixture passes the pin check.
    deps.pin = {pinned.framework, pinned.repo, pinned.revision, pinned.treeSHA256};
    // Ignores what the manifest says and returns the descriptor member as it stands at the time of
    // the call, so a test selects another snapshot by assigning that member.
    deps.verify = [this](const std::string& manifest) {
      verified.push_back(manifest);
      return descriptor;
    };
    // A private copy as the verified store makes one: a fresh folder per job.
    deps.materialize = [this](const ModelSnapshotDescriptor&) {
      // The increment comes first, so the folders are copy-1, copy-2 and so on, and materialized
      // equals the number of calls.
      const auto copy = dir / ("copy-" + std::to_string(++materialized));
      std::filesystem::copy(modelDir_->path(), copy, std::filesystem::copy_options::recursive);
      copies.push_back(copy);
      return copy;
    };
    // Each load gets a new random source with the same seed, so separately loaded synthesizers
    // start from the same state.
    deps.load = [](const std::filesystem::path& folder) {
      return std::make_shared<LocalSpeech>(
          folder, LocalSpeech::Options{lexicon_->bundle(), std::make_shared<voxmere::SeededRandomSource>(3)});
    };
    // Every reading moves the clock 250 ms. A successful job reads it twice, at the start and when
    // filling in the response, so its duration is exactly 0.25 s.
    deps.monotonicNow = [this] { return clock += std::chrono::milliseconds(250); };
    deps.setCacheLimit = [this](std::int64_t bytes) { cacheLimits.push_back(bytes); };
    deps.scratchDirectory = [this] { return scratch(); };
    deps.resident = &resident;
  }

  std::filesystem::path scratch() const { return dir / "scratch"; }

  static XPCMLXSpeechRequest request(std::string text = "Hello world.") {
    XPCMLXSpeechRequest r;
    r.taskID = "task-1";
    r.signedManifestJSON = "{\"signed\":true}";
    r.text = std::move(text);
    r.voiceID = "af_heart";
    r.speed = 1.0;
    return r;
  }

  // Whatever a job leaves behind: private copies and WAV files.
  void expectNoCopiesLeft() const {
    for (const auto& copy : copies) EXPECT_FALSE(std::filesystem::exists(copy)) << copy;
  }

  static inline voxmere::lexora::testing::LexiconFixture* lexicon_ = nullptr;
  static inline testing::TempDir* modelDir_ = nullptr;

  // Declared first and therefore destroyed last, after the resident store and the dependencies.
  testing::TempDir dir{"mlx-speech-worker"};
  ResidentModelStore resident;
  MLXSpeechWorkerDependencies deps;
  ModelSnapshotDescriptor descriptor = speechDescriptor();
  std::vector<std::string> verified;
  std::vector<std::filesystem::path> copies;
  std::vector<std::int64_t> cacheLimits;
  int materialized = 0;
  // Only differences between readings matter; the starting value is arbitrary.
  exec::MonotonicTime clock{std::chrono::seconds(100)};
};

TEST_F(SystemMLXSpeechWorkerTest, SpeaksIntoAPrivateWavAndReusesTheSynthesizerOnTheNextJob) {
  const auto first = SystemMLXSpeechWorker::execute(request(), true, deps);
  EXPECT_EQ(verified, std::vector<std::string>{"{\"signed\":true}"});
  EXPECT_EQ(first.response.taskID, "task-1");
  EXPECT_EQ(first.response.voiceID, "af_heart");
  // "Hello world." has 12 scalars, counting the space and the full stop.
  EXPECT_EQ(first.response.characters, 12);
  EXPECT_EQ(first.response.residentHit, std::optional<bool>(false));
  EXPECT_DOUBLE_EQ(first.response.durationSeconds, 0.25);
  EXPECT_EQ(materialized, 1);
  expectNoCopiesLeft();
  // The limit is raised once for synthesis, then set to 0 by the cleanup on return.
  EXPECT_EQ(cacheLimits, (std::vector<std::int64_t>{67'108'864, 0}));

  // The file: in the private scratch, 0600, its size and length in the response.
  EXPECT_EQ(first.outputFile.parent_path(), scratch());
  const std::string name = first.outputFile.filename().string();
  EXPECT_TRUE(name.starts_with("tv-xpc-mlx-speech-") && name.ends_with(".wav")) << name;
  struct stat info {};
  ASSERT_EQ(::stat(first.outputFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string wav = readFile(first.outputFile);
  // The header takes 44 bytes, so a larger file holds at least some audio.
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(first.response.outputBytes, static_cast<std::int64_t>(wav.size()));
  // Mono 16-bit audio uses two bytes per sample: a file of 48,044 bytes would hold 24,000 samples,
  // or one second.
  const auto samples = static_cast<double>((wav.size() - 44) / 2);
  EXPECT_DOUBLE_EQ(first.response.outputSeconds, samples / 24'000);
  EXPECT_TRUE(resident.holdsModel());

  // The same snapshot again: no copy, no load, the same audio length.
  deps.load = [](const std::filesystem::path&) -> std::shared_ptr<LocalSpeech> {
    ADD_FAILURE() << "loaded again";
    return nullptr;
  };
  const auto second = SystemMLXSpeechWorker::execute(request(), true, deps);
  EXPECT_EQ(second.response.residentHit, std::optional<bool>(true));
  EXPECT_EQ(materialized, 1);
  // Compares the size, not the samples themselves.
  EXPECT_EQ(second.response.outputBytes, first.response.outputBytes);
  EXPECT_NE(second.outputFile, first.outputFile);
  // The worker does not delete a finished file, so both jobs' files are still present.
  EXPECT_EQ(filesIn(scratch()), 2u);
}

TEST_F(SystemMLXSpeechWorkerTest, ASnapshotOtherThanThePinFailsBeforeTheResidentModelIsTouched) {
  struct Case {
    const char* name;
    ModelSnapshotDescriptor descriptor;
  };
  // Each case departs from the pin in a single compared field, so all four comparisons are
  // exercised one by one.
  const std::vector<Case> cases = {
      {"framework", speechDescriptor("KokoroCoreML")},
      {"repository", speechDescriptor("KokoroMLX", "example/Other")},
      {"revision", speechDescriptor("KokoroMLX", "example/Kokoro-test", std::string(40, 'c'))},
      {"tree digest", speechDescriptor("KokoroMLX", "example/Kokoro-test", kRevision, std::string(64, 'd'))},
  };
  bool evicted = false;
  // The store holds any type, so a plain int is enough here. The callback records whether the
  // store let it go.
  resident.keep(std::make_shared<int>(7), std::string("other|model|digest"), [&evicted] { evicted = true; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The verify function reads this member, so the next job sees the wrong snapshot as correctly
    // verified.
    descriptor = c.descriptor;
    EXPECT_EQ(speechErrorCode([&] { SystemMLXSpeechWorker::execute(request(), true, deps); }),
              static_cast<int>(SpeechError::invalidManifest));
  }
  EXPECT_FALSE(evicted);
  EXPECT_TRUE(resident.holdsModel());
  EXPECT_EQ(materialized, 0);
  // Even the closing 0 is absent, because the cleanup object is created only after the pin check.
  EXPECT_TRUE(cacheLimits.empty());
  EXPECT_EQ(filesIn(scratch()), 0u);
}

TEST_F(SystemMLXSpeechWorkerTest, StoreErrorsPassUnchanged) {
  // Fails in the verification step, before the worker has taken, copied or loaded anything.
  deps.verify = [](const std::string&) -> ModelSnapshotDescriptor {
    throw VerifiedModelStore::StoreError(VerifiedModelStore::StoreError::Kind::signedManifestRequired);
  };
  try {
    SystemMLXSpeechWorker::execute(request(), true, deps);
    ADD_FAILURE() << "no error";
  } catch (const VerifiedModelStore::StoreError& error) {
    // The worker does not translate the store's error into its own contract error; both type and
    // kind arrive as thrown.
    EXPECT_EQ(error.kind(), VerifiedModelStore::StoreError::Kind::signedManifestRequired);
  }
  EXPECT_EQ(materialized, 0);
}

TEST_F(SystemMLXSpeechWorkerTest, RefusesABadRequestBeforeVerifying) {
  struct Case {
    const char* name;
    XPCMLXSpeechRequest request;
    SpeechError error;
  };
  // Starts from a valid request and applies one change, so each refusal can be traced to that
  // field.
  auto with = [](auto change) {
    XPCMLXSpeechRequest r = request();
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"only spaces and line breaks", with([](auto& r) { r.text = " \n\r\n "; }), SpeechError::invalidText},
      {"4097 bytes", with([](auto& r) { r.text = std::string(4097, 'a'); }), SpeechError::invalidText},
      {"another voice", with([](auto& r) { r.voiceID = "am_adam"; }), SpeechError::invalidVoice},
      {"speed 2.01", with([](auto& r) { r.speed = 2.01; }), SpeechError::invalidSpeed},
      {"empty manifest", with([](auto& r) { r.signedManifestJSON.clear(); }), SpeechError::invalidManifest},
      {"task id with a space", with([](auto& r) { r.taskID = "task 1"; }), SpeechError::invalidTaskID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speechErrorCode([&] { SystemMLXSpeechWorker::execute(c.request, true, deps); }),
              static_cast<int>(c.error));
  }
  // Checked once after all the cases: validation rejected each request before its manifest reached
  // verify.
  EXPECT_TRUE(verified.empty());
}

TEST_F(SystemMLXSpeechWorkerTest, AFailedJobKeepsNothingAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> run;
  };
  exec::CancelToken cancelled;
  // Cancelled before the job starts, but the worker first looks at the token after making the
  // private copy. The case therefore also proves that a copy is removed on cancellation.
  cancelled.cancel();
  const std::vector<Case> cases = {
      {"cancelled before loading", [] {},
       [&] {
         EXPECT_THROW(SystemMLXSpeechWorker::execute(request(), true, deps, &cancelled), exec::CancellationError);
       }},
      {"text the package cannot speak", [] {},
       [&] {
         // The text is two snowman characters in UTF-8. The error comes out of synthesis, after
         // loading but before the synthesizer would be kept.
         EXPECT_THROW(SystemMLXSpeechWorker::execute(request("\xE2\x98\x83\xE2\x98\x83"), true, deps),
                      voxmere::KokoroError);
       }},
      {"scratch directory missing", [&] { std::filesystem::remove_all(scratch()); },
       [&] {
         // Synthesis succeeds here and creating the file fails. Retention is off because a
         // retained synthesizer is kept before the write, and the check for an empty store would
         // then fail.
         EXPECT_EQ(speechErrorCode([&] { SystemMLXSpeechWorker::execute(request(), false, deps); }),
                   static_cast<int>(SpeechError::malformedResponse));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the last entry belongs to this case. The cancelled job records only the
    // cleanup's 0, since it stops before the synthesis limit is set.
    cacheLimits.clear();
    c.arrange();
    c.run();
    EXPECT_FALSE(resident.holdsModel());
    EXPECT_EQ(cacheLimits.back(), 0);
    expectNoCopiesLeft();
    // The last case deletes the scratch folder and filesIn throws on a missing one. That case must
    // stay last, as the folder is not created again.
    if (std::filesystem::exists(scratch())) {
      EXPECT_EQ(filesIn(scratch()), 0u);
    }
  }
}

TEST_F(SystemMLXSpeechWorkerTest, WithoutRetainingTheResidentModelIsEvictedAndNothingKept) {
  bool evicted = false;
  // The key names the same runtime and model as the worker's own but ends in another digest.
  resident.keep(std::make_shared<int>(7), std::string("kokoro_mlx|kokoro-82m-mlx|x"), [&evicted] { evicted = true; });
  const auto result = SystemMLXSpeechWorker::execute(request(), false, deps);
  EXPECT_TRUE(evicted);
  // Without retention the job has no key, so its new synthesizer is not put in the evicted model's
  // place.
  EXPECT_FALSE(resident.holdsModel());
  EXPECT_EQ(result.response.residentHit, std::optional<bool>(false));
  EXPECT_EQ(result.response.characters, 12);
}

// The app offers the speech workload only for the snapshot the worker runs.
TEST(SpeechModelPinTest, MatchesTheDigestTheAppsCatalogueRequires) {
  const SpeechModelPin pin;
  // If the two digests drifted apart, the app would offer a snapshot that the worker then refuses
  // as invalidManifest.
  EXPECT_EQ(pin.treeSHA256, ServedCatalogStore::expectedSpeechTreeSHA256());
  EXPECT_EQ(pin.framework, "KokoroMLX");
  EXPECT_EQ(pin.repo, "mlx-community/Kokoro-82M-bf16");
  EXPECT_EQ(pin.revision.size(), 40u);
}

TEST(SystemMLXSpeechWorkerCharactersTest, CountsUnicodeScalars) {
  // Scalars are neither bytes nor visible characters: the accented letter in the second case takes
  // two bytes but counts once, a plain e with a combining accent counts twice, and the four-byte
  // emoji counts once, so with its exclamation mark the total is 2.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"a", 1}, {"Caf\xC3\xA9", 4}, {"e\xCC\x81", 2}, {"\xF0\x9F\x99\x82!", 2}, {std::string(4096, 'x'), 4096}};
  for (const auto& [text, count] : cases) EXPECT_EQ(SystemMLXSpeechWorker::scalarCount(text), count) << text;
}

}  // namespace
}  // namespace tolvane
