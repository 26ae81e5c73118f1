/*
 * Exercises the worker with real files and links in a temporary directory, while the model store
 * and the speech package are replaced by lambdas and a fake speaker. The fixture's lambdas read
 * its fields at call time, so a test changes descriptor_ or samplesPerPiece_ and then runs execute
 * to provoke a case. Afterwards the tests look at the response, at the recorded pieces and paths,
 * and at what is left in the scratch directory. Cutting text, handling links and reading WAV
 * headers are also tested directly, without a speaker.
 */
#include "compute-service/SpeechSynthesis/neural_tts_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using NeuralError = XPCNeuralTTSContractError;

// Gives the contract error kind that the call threw, or nullopt when it returned normally. Other
// exception types pass through and fail the test instead of looking like a missing fault.
template <class F>
std::optional<NeuralError> faultOf(F&& call) {
  try {
    call();
  } catch (const contracts::KindContractError<NeuralError>& error) {
    return error.kind();
  }
  return std::nullopt;
}

// Speaks every piece as 0.1 s of a half-scale tone and records the pieces.
class FakeSpeaker final : public NeuralSpeaker {
 public:
  // heard belongs to the caller and has to outlive the speaker: execute destroys the speaker
  // before it returns, and the tests read the pieces after that.
  explicit FakeSpeaker(std::vector<std::string>* heard, std::size_t samples) : heard_(heard), samples_(samples) {}
  std::vector<float> speak(std::string_view text, float, const exec::CancelToken*) override {
    heard_->emplace_back(text);
    return std::vector<float>(samples_, 0.5f);
  }

 private:
  std::vector<std::string>* heard_;
  std::size_t samples_;
};

// scratch() and the package cache are siblings under dir_, so listing the scratch directory shows
// the worker's own leftovers without the cache link.
class NeuralTTSWorkerTest : public ::testing::Test {
 protected:
  NeuralTTSWorkerTest() {
    fs::create_directories(scratch());
    // Returns the descriptor as it is at the time of the call, which lets a test alter the
    // revision between two runs.
    deps_.verify = [this](const std::string&) { return descriptor_; };
    deps_.materialize = [this](const ModelSnapshotDescriptor&) {
      // The number gives each call its own copy, and the name carries the prefix by which
      // establishServiceAlias recognises a replaceable link.
      const fs::path copy = scratch() / ("tv-xpc-model-" + std::to_string(++copies_));
      fs::create_directories(copy / "ANE");
      std::ofstream(copy / "ANE" / "af_heart.bin") << "voice";
      return copy;
    };
    deps_.load = [this](const fs::path& folder, const fs::path& voice) -> std::unique_ptr<NeuralSpeaker> {
      // Kept for checking afterwards, since the alias path no longer exists once execute has
      // returned.
      loadedFrom_ = folder;
      voiceFile_ = voice;
      return std::make_unique<FakeSpeaker>(&heard_, samplesPerPiece_);
    };
    deps_.monotonicNow = [clock = exec::systemClock()] { return clock->monotonicNow(); };
    deps_.scratchDirectory = [this] { return scratch(); };
    deps_.packageCache = [this] {
      fs::create_directories(dir_ / "cache");
      return dir_ / "cache";
    };
  }

  fs::path scratch() const { return dir_ / "scratch"; }
  fs::path cacheLink() const { return dir_ / "cache" / "Models" / "kokoro"; }

  XPCNeuralTTSRequest request(std::string text = "Hello world.") const {
    XPCNeuralTTSRequest r;
    r.taskID = "neural-task-1";
    r.signedManifestJSON = "{}";
    r.text = std::move(text);
    r.voiceID = "af_heart";
    r.speed = 1.0;
    return r;
  }

  testing::TempDir dir_{"neural-tts-worker"};
  // The voice entry must match the voice of request(), or execute refuses the snapshot. files_ has
  // to stay above descriptor_, whose initialiser reads it for both the list and the tree hash.
  std::vector<ModelSnapshotDescriptor::File> files_{{"ANE/af_heart.bin", std::string(64, 'a'), 5, {}, {}, {}, {}},
                                                    {"config.json", std::string(64, 'b'), 2, {}, {}, {}, {}}};
  ModelSnapshotDescriptor descriptor_{kokoroANEPin().framework, kokoroANEPin().repo, kokoroANEPin().revision, files_,
                                      ModelSnapshotDescriptor::canonicalTreeSHA256(files_)};
  NeuralTTSWorkerDependencies deps_;
  std::vector<std::string> heard_;
  // 2,400 samples are 0.1 s at 24 kHz, or 4,800 bytes in the file.
  std::size_t samplesPerPiece_ = 2'400;
  int copies_ = 0;
  fs::path loadedFrom_, voiceFile_;
};

TEST_F(NeuralTTSWorkerTest, SpeaksIntoAPrivateWavAndReleasesItsLinks) {
  // 517 bytes that pass through two cutting rules. The first cut follows "Hello world."; the next
  // window is a space and 399 letters, whose only space is at index 0, so it is cut at the full
  // 400 bytes. The remaining 105 bytes form the third piece.
  const std::string text = "Hello world. " + std::string(500, 'a') + " e\u0301";
  const SystemNeuralTTSWorker::Result result = SystemNeuralTTSWorker::execute(request(text), deps_);
  ASSERT_GE(heard_.size(), 3u) << "spoken in pieces";
  // For three pieces this is 7,200 samples, so the file has 44 + 14,400 = 14,444 bytes and plays
  // for 0.3 s.
  const std::size_t samples = samplesPerPiece_ * heard_.size();
  EXPECT_EQ(result.response.outputBytes, static_cast<std::int64_t>(44 + 2 * samples));
  EXPECT_DOUBLE_EQ(result.response.outputSeconds, static_cast<double>(samples) / 24'000);
  // The accent takes two bytes of its own and joins the "e" before it, so 517 bytes make 515
  // characters.
  EXPECT_EQ(result.response.characters, static_cast<std::int64_t>(text.size()) - 2) << "e + accent is one";
  EXPECT_EQ(result.response.voiceID, "af_heart");
  EXPECT_EQ(result.outputFile.parent_path(), scratch());
  EXPECT_TRUE(result.outputFile.filename().string().starts_with("tv-xpc-kokoro-output-"));
  EXPECT_EQ(fs::file_size(result.outputFile), static_cast<std::uintmax_t>(result.response.outputBytes));
  struct stat info {};
  ASSERT_EQ(::stat(result.outputFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_DOUBLE_EQ(SystemNeuralTTSWorker::audioDurationSeconds(result.outputFile), result.response.outputSeconds);

  // The package was pointed at the copy through the alias; all of it is gone.
  EXPECT_EQ(loadedFrom_.filename(), "kokoro-82m-coreml");
  EXPECT_EQ(voiceFile_.filename(), "af_heart.bin");
  // Asks about the link itself; a plain exists would follow it and also be false for a dangling
  // link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cacheLink())));
  for (const auto& entry : fs::directory_iterator(scratch()))
    EXPECT_EQ(entry.path(), result.outputFile) << "left behind: " << entry.path();

  // A second call makes the cache link again.
  EXPECT_NO_THROW(SystemNeuralTTSWorker::execute(request(), deps_));
}

TEST_F(NeuralTTSWorkerTest, RefusesRequestsSnapshotsAndOutputsWithTheirCases) {
  XPCNeuralTTSRequest slow = request();
  slow.speed = 0.49;
  EXPECT_EQ(faultOf([&] { SystemNeuralTTSWorker::execute(slow, deps_); }), NeuralError::invalidSpeed);
  EXPECT_EQ(faultOf([&] { SystemNeuralTTSWorker::execute(request(" \n "), deps_); }), NeuralError::invalidText);

  // This voice is not among the descriptor's files, so the call stops after the copy is made but
  // before any link is.
  XPCNeuralTTSRequest otherVoice = request();
  otherVoice.voiceID = "am_adam";
  EXPECT_EQ(faultOf([&] { SystemNeuralTTSWorker::execute(otherVoice, deps_); }), NeuralError::invalidManifest);
  EXPECT_FALSE(fs::exists(fs::symlink_status(cacheLink()))) << "no link made before the check";

  descriptor_.revision = std::string(40, 'f');
  EXPECT_EQ(faultOf([&] { SystemNeuralTTSWorker::execute(request(), deps_); }), NeuralError::invalidManifest);
  descriptor_.revision = kokoroANEPin().revision;

  // The speaker now returns empty audio, so execute gets past the synthesis loop with a total of
  // zero and has an output file to remove.
  samplesPerPiece_ = 0;
  EXPECT_EQ(faultOf([&] { SystemNeuralTTSWorker::execute(request(), deps_); }), NeuralError::outputTooLarge);
  // The shared prefix covers alias directories and outputs alike. Copies named "tv-xpc-model-" are
  // left out because the refused snapshots above keep theirs.
  for (const auto& entry : fs::directory_iterator(scratch()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tv-xpc-kokoro-")) << entry.path();
}

// The fake speaker ignores its token, so synthesis completes and the exception comes from the
// check that execute makes after the last piece.
TEST_F(NeuralTTSWorkerTest, CancellationAfterSynthesisRemovesTheOutput) {
  exec::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(SystemNeuralTTSWorker::execute(request(), deps_, &cancel), exec::CancellationError);
  for (const auto& entry : fs::directory_iterator(scratch()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tv-xpc-kokoro-output-")) << entry.path();
}

TEST_F(NeuralTTSWorkerTest, AliasesAreReplacedOnlyWhenTheyPointIntoThisProcessesCopies) {
  const fs::path target = scratch() / "tv-xpc-model-new";
  fs::create_directories(target);
  const fs::path link = dir_ / "links" / "kokoro";

  SystemNeuralTTSWorker::establishServiceAlias(link, target, scratch());
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_NO_THROW(SystemNeuralTTSWorker::establishServiceAlias(link, target, scratch())) << "already there";

  fs::remove(link);
  // The target of this link was never created, which shows that a dangling link is still
  // recognised by its resolved path.
  fs::create_directory_symlink(scratch() / "tv-xpc-model-gone", link);
  SystemNeuralTTSWorker::establishServiceAlias(link, target, scratch());
  EXPECT_EQ(fs::read_symlink(link), target) << "a leftover link of this process is replaced";

  fs::remove(link);
  // This path lies outside the scratch directory, so the link counts as foreign: it is neither
  // replaced nor removed.
  fs::create_directory_symlink(dir_ / "elsewhere", link);
  EXPECT_EQ(faultOf([&] { SystemNeuralTTSWorker::establishServiceAlias(link, target, scratch()); }),
            NeuralError::invalidManifest);
  SystemNeuralTTSWorker::removeAliasIfOwned(link, target);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "another's link stays";

  fs::remove(link);
  // A real directory now stands at the link path; it is refused like any other entry that is not a
  // link.
  fs::create_directories(link);
  EXPECT_EQ(faultOf([&] { SystemNeuralTTSWorker::establishServiceAlias(link, target, scratch()); }),
            NeuralError::invalidManifest);
}

// The rows go from the strongest rule to the weakest. In the row of three "é", 6 bytes with a
// limit of 3, the cut at 3 would split the second letter, so it moves back to 2 and each piece
// holds one letter. Blank text gives no pieces.
TEST(NeuralTTSPiecesTest, CutsAtSentencesThenSpacesThenCharacters) {
  const struct {
    std::string text;
    std::size_t max;
    std::vector<std::string> pieces;
  } cases[] = {
      {"Short text.", 40, {"Short text."}},
      {"One two. Three four. Five.", 12, {"One two.", "Three four.", "Five."}},
      {"alpha beta gamma delta", 11, {"alpha beta", "gamma", "delta"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"\u00e9\u00e9\u00e9", 3, {"\u00e9", "\u00e9", "\u00e9"}},
      {"   ", 10, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemNeuralTTSWorker::pieces(c.text, c.max), c.pieces) << c.text;
}

TEST(NeuralTTSDurationTest, ReadsPlayingTimeFromTheHeaderOnly) {
  testing::TempDir dir("neural-tts-duration");
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  EXPECT_EQ(SystemNeuralTTSWorker::audioDurationSeconds(write("junk.wav", "not audio at all")), 0);
  EXPECT_EQ(SystemNeuralTTSWorker::audioDurationSeconds(dir / "missing.wav"), 0);
  // A complete header with no samples behind it: format 1, one channel, 0x5DC0 = 24,000 Hz, 0xBB80
  // = 48,000 bytes per second and a data size of 48,000, hence 1 s. The explicit lengths keep the
  // zero bytes, at which a plain literal would end.
  std::string header = std::string("RIFF") + std::string(4, '\0') + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0", 8) +
                       std::string("\xc0\x5d\0\0\x80\xbb\0\0\x02\0\x10\0", 12) + "data" +
                       std::string("\x80\xbb\0\0", 4);
  EXPECT_DOUBLE_EQ(SystemNeuralTTSWorker::audioDurationSeconds(write("one.wav", header)), 1.0);
}

}  // namespace
}  // namespace tolvane
