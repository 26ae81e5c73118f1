/*
 * Tests path building, link creation and voice lookup in a temporary folder, then the refusals of
 * stage() with a manifest held in memory. stagedWith() builds a snapshot value by hand, so the
 * link and voice checks need no staging. Refusals are compared by their full text through
 * speechRefusal().
 */
#include "app/Runners/speech_snapshot_support.h"

#include <gtest/gtest.h>

#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"
#include "platform/crypto/sha256.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace speech_support_test {

namespace fs = std::filesystem;
using json::Json;
namespace Support = CoreMLSpeechSnapshotSupport;

std::string speechRefusal(const std::function<void()>& action) { return testing::runnerErrorDetail(action); }

// The digests are taken from the path text and the sizes are 1, with no such files on disk. That
// is enough because the voice lookup reads the descriptor's paths and not the folder.
Support::StagedSnapshot stagedWith(const std::vector<std::string>& paths, const fs::path& root, const fs::path& aliases) {
  std::vector<ModelSnapshotDescriptor::File> files;
  for (const auto& p : paths) files.push_back({p, crypto::sha256Hex(p), 1});
  ModelSnapshotDescriptor descriptor("CoreMLSpeech", "org/kokoro", std::string(40, 'a'), files,
                                     ModelSnapshotDescriptor::canonicalTreeSHA256(files));
  return {descriptor, root, aliases};
}

TEST(CoreMLSpeechSnapshotSupportTest, AliasPaths) {
  EXPECT_EQ(Support::aliasPath("/r", "a/b"), fs::path("/r/a/b"));
  for (const char* bad : {"", "/a", "a//b", "a/", ".", "a/..", "a\\b"}) {
    EXPECT_EQ(speechRefusal([&] { Support::aliasPath("/r", bad); }), "Unsafe CoreMLSpeech cache alias") << bad;
  }
}

TEST(CoreMLSpeechSnapshotSupportTest, AliasesNeverReplaceWhatTheyDidNotCreate) {
  testing::TempDir dir;
  const fs::path snapshot = dir / "store/snapshots/coremlspeech/one";
  const fs::path other = dir / "store/snapshots/coremlspeech/two";
  fs::create_directories(snapshot);
  fs::create_directories(other);
  const fs::path alias = dir / "aliases/kokoro-82m-coreml";
  Support::establishAlias(alias, snapshot);
  // The second call finds a link that already leads to the snapshot and returns without touching
  // it.
  Support::establishAlias(alias, snapshot);
  EXPECT_EQ(fs::read_symlink(alias), snapshot);
  const fs::path relative = dir / "aliases/relative";
  // From aliases/, the ".." climbs to the temporary folder and then down to the same snapshot, so
  // a link in relative form is accepted as equal.
  fs::create_directory_symlink("../store/snapshots/coremlspeech/one", relative);
  EXPECT_NO_THROW(Support::establishAlias(relative, snapshot));
  EXPECT_EQ(speechRefusal([&] { Support::establishAlias(alias, other); }),
            "CoreMLSpeech cache alias already exists and is not a verified snapshot; remove it manually");
  // A real folder is not a link, so it takes the other refusal, and it must still be there
  // afterwards.
  fs::create_directories(dir / "aliases/folder");
  EXPECT_EQ(speechRefusal([&] { Support::establishAlias(dir / "aliases/folder", snapshot); }),
            "CoreMLSpeech cache path already exists and is not a verified snapshot; remove it manually");
  EXPECT_TRUE(fs::is_directory(dir / "aliases/folder"));

  // The explicit support folder keeps the alias root inside the temporary folder instead of the
  // user's data folder.
  const auto staged = stagedWith({"ANE/af_heart.bin", "ANE/af-x.bin"}, snapshot, Support::aliasRoot(std::string(64, 'c'), dir / "support"));
  EXPECT_EQ(Support::kokoroCacheDirectory(staged, dir / "package-cache"), staged.aliasRoot);
  EXPECT_EQ(fs::read_symlink(dir / "package-cache/Models/kokoro"), snapshot);
  EXPECT_EQ(fs::read_symlink(staged.aliasRoot / "kokoro-82m-coreml"), snapshot);
  // af_heart is listed and well formed; af-x is listed but its hyphen is refused; af_bella is well
  // formed but not listed.
  EXPECT_TRUE(Support::containsEnglishKokoroVoice("af_heart", staged));
  EXPECT_FALSE(Support::containsEnglishKokoroVoice("af-x", staged));
  EXPECT_FALSE(Support::containsEnglishKokoroVoice("af_bella", staged));
}

TEST(CoreMLSpeechSnapshotSupportTest, OnlyASignedSnapshotOfTheFrameworkAndRepositoryIsStaged) {
  const std::string kSha(64, 'a');
  const std::string revision(40, 'b');
  Json file = {{"path", "ANE/af_heart.bin"}, {"sha256", kSha}, {"size_bytes", 1}};
  std::vector<ModelSnapshotDescriptor::File> files{{"ANE/af_heart.bin", kSha, 1}};
  const std::string tree = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
  auto snapshotEntry = [&](const std::string& framework, const std::string& repo) {
    return Json{{"id", "kokoro"},
                {"workload_id", "neural_tts"},
                {"supply",
                 {{"kind", "snapshot"}, {"framework", framework}, {"repo", repo}, {"revision", revision},
                  {"tree_sha256", tree}, {"files", Json::array({file})}}},
                {"artifact", {{"url", "https://huggingface.co/" + repo + "/resolve/" + revision + "/ANE/af_heart.bin"},
                              {"sha256", kSha}, {"size_bytes", 1}}}};
  };
  // The first entry has the right repository but another framework, the second the reverse, so
  // either mismatch is shown to refuse by itself.
  for (const Json& entry : {snapshotEntry("MLXWhisper", "org/kokoro"), snapshotEntry("CoreMLSpeech", "org/other")}) {
    Support::Environment environment;
    int offline = 0;
    environment.setPackageOffline = [&] { ++offline; };
    environment.manifest = [entry](exec::TaskContext) -> asio::awaitable<std::optional<Json>> {
      co_return Json{{"models", Json::array({entry})}};
    };
    EXPECT_EQ(speechRefusal([&] {
                // The environment goes in as a parameter, so the coroutine frame owns it while
                // stage() is awaited; a capture would belong to the temporary closure.
                testing::runSync([](Support::Environment env) -> asio::awaitable<void> {
                  co_await Support::stage(exec::TaskContext(), "kokoro", "neural_tts", "org/kokoro", std::move(env));
                }(environment));
              }),
              "CoreMLSpeech requires a signed per-file snapshot; framework downloads are disabled");
    // The switch ran once although staging was refused, which shows that it comes before the
    // supply check.
    EXPECT_EQ(offline, 1);
  }
}

}  // namespace speech_support_test
}  // namespace tolvane
