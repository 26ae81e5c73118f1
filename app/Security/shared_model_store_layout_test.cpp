/*
 * Checks the naming rules of the shared model store, then its look-ups against real directories
 * made in a temporary folder. The name tests use strings only. The others share a fixture that
 * computes one root and one snapshot path, and each test builds the levels it needs before it
 * calls the store. Several tests build up state step by step, so their expectations depend on the
 * order of the statements.
 */
#include "app/Security/shared_model_store_layout.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/Security/verified_model_store.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace shared_model_store_layout_test {

namespace fs = std::filesystem;
// Sixty-four lower-case hex digits, so it passes isTreeDigest without being the digest of any real
// content.
const std::string kDigest(64, 'a');

// Creates missing parent directories first, because an ofstream cannot create them. Only the size
// matters to these tests, so the content is filler.
void writeFile(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Each row pairs one text with the expected answer of both label rules. Lengths 160 and 161 sit on
// either side of the destination limit, 64 and 65 on either side of the look-up limit.
TEST(SharedModelStoreLayoutTest, NameRules) {
  struct Case {
    std::string text;
    bool destination, lookup;
  } labels[] = {{"MLXLLM", true, true},         {"MLX.LLM", true, false}, {"1MLX", true, false},
                {"", false, false},             {"..", false, false},     {".", false, false},
                {std::string(160, 'A'), true, false}, {std::string(161, 'A'), false, false},
                {std::string(64, 'A'), true, true},   {std::string(65, 'A'), true, false},
                {"a/b", false, false},          {"Whisper_v-3", true, true}};
  for (const auto& c : labels) {
    EXPECT_EQ(SharedModelStoreLayout::isDestinationLabel(c.text), c.destination) << c.text;
    EXPECT_EQ(SharedModelStoreLayout::isLookupLabel(c.text), c.lookup) << c.text;
  }
  EXPECT_TRUE(SharedModelStoreLayout::isTreeDigest(kDigest));
  EXPECT_FALSE(SharedModelStoreLayout::isTreeDigest(std::string(64, 'A')));
  EXPECT_FALSE(SharedModelStoreLayout::isTreeDigest(std::string(63, 'a')));
  const std::string staging = SharedModelStoreLayout::newStagingName(kDigest);
  EXPECT_EQ(staging.rfind("." + kDigest + ".staging-", 0), 0u);
  // One dot, 64 digest characters, 9 for ".staging-" and 36 for the UUID make 110.
  EXPECT_EQ(staging.size(), 1 + 64 + 9 + 36);
  EXPECT_TRUE(SharedModelStoreLayout::isStagingName(staging));
  EXPECT_FALSE(SharedModelStoreLayout::isStagingName(kDigest));
  // The right prefix is not enough: the tail must be a UUID too.
  EXPECT_FALSE(SharedModelStoreLayout::isStagingName("." + kDigest + ".staging-notauuid"));
}

// GoogleTest builds a new fixture object for each test, so dir_ is not shared between them.
class SnapshotStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"layout"};
  fs::path root() const { return dir_ / "VerifiedModels"; }
  fs::path snapshot() const { return root() / "snapshots" / "MLXLLM" / kDigest; }
};

TEST_F(SnapshotStoreTest, HostDestinationCreatesOnlyTheParentAndRefusesBadNames) {
  EXPECT_EQ(VerifiedModelStore::hostSnapshotDestination(root(), "MLXLLM", kDigest), snapshot());
  EXPECT_TRUE(fs::is_directory(snapshot().parent_path()));
  EXPECT_FALSE(fs::exists(snapshot()));
  // The first pair has a valid label with an upper-case digest; the rest have a valid digest with
  // a bad label.
  for (const auto& [label, digest] : std::vector<std::pair<std::string, std::string>>{
           {"MLXLLM", std::string(64, 'A')}, {"", kDigest}, {std::string(161, 'M'), kDigest}, {"a/b", kDigest},
           {"..", kDigest}}) {
    try {
      VerifiedModelStore::hostSnapshotDestination(root(), label, digest);
      // Reached only when the call did not throw.
      ADD_FAILURE() << label;
    } catch (const VerifiedModelStore::StoreError& error) {
      EXPECT_EQ(error.kind(), VerifiedModelStore::StoreError::Kind::modelUnavailable);
    }
  }
  // The single entry is the label directory made by the first call, so the refused names left
  // nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "snapshots"), fs::directory_iterator()), 1);
}

TEST_F(SnapshotStoreTest, DirectoryTellsAMissingLevelFromAnUnsafeOne) {
  // No level has been created yet, which is an ordinary miss and not an error.
  EXPECT_EQ(ModelSnapshotCache::directory(root(), "MLXLLM", kDigest), std::nullopt);
  fs::create_directories(snapshot());
  EXPECT_EQ(ModelSnapshotCache::directory(root(), "MLXLLM", kDigest), snapshot());
  // Both labels are valid destinations but fail the stricter look-up rule.
  EXPECT_THROW(ModelSnapshotCache::directory(root(), "MLX.LLM", kDigest), fs::filesystem_error);
  EXPECT_THROW(ModelSnapshotCache::directory(root(), "1MLX", kDigest), fs::filesystem_error);
  // A root that was not given throws, unlike the root path above that merely did not exist.
  EXPECT_THROW(ModelSnapshotCache::directory(std::nullopt, "MLXLLM", kDigest), fs::filesystem_error);

  // A link to a directory, at the digest level and at the label level.
  fs::create_directories(dir_ / "elsewhere" / kDigest);
  // The link's target holds a kDigest directory, so following the link would find a snapshot; the
  // throw shows that the link itself is refused.
  fs::create_directory_symlink(dir_ / "elsewhere", root() / "snapshots" / "MLXVLM");
  EXPECT_THROW(ModelSnapshotCache::directory(root(), "MLXVLM", kDigest), fs::filesystem_error);
  writeFile(root() / "snapshots" / "MLXEmbed", 1);
  EXPECT_THROW(ModelSnapshotCache::directory(root(), "MLXEmbed", kDigest), fs::filesystem_error);
  // The real snapshot has to go first, since a link cannot be created under a name already in use.
  fs::remove_all(snapshot());
  fs::create_directory_symlink(dir_ / "elsewhere" / kDigest, snapshot());
  EXPECT_THROW(ModelSnapshotCache::directory(root(), "MLXLLM", kDigest), fs::filesystem_error);
}

TEST_F(SnapshotStoreTest, IsCompleteComparesNamesAndSizesOnly) {
  writeFile(snapshot() / "a.bin", 3);
  writeFile(snapshot() / "b.json", 5);
  const std::vector<std::pair<std::string, std::int64_t>> exact{{"a.bin", 3}, {"b.json", 5}};
  EXPECT_TRUE(ModelSnapshotCache::isComplete(root(), "MLXLLM", kDigest, exact));
  EXPECT_FALSE(ModelSnapshotCache::isComplete(root(), "MLXLLM", kDigest, {}));
  std::vector<std::pair<std::string, std::int64_t>> many;
  // 129 entries are one more than the limit of 128.
  for (int i = 0; i < 129; ++i) many.push_back({"f" + std::to_string(i), 1});
  EXPECT_FALSE(ModelSnapshotCache::isComplete(root(), "MLXLLM", kDigest, many));
  EXPECT_FALSE(ModelSnapshotCache::isComplete(root(), "MLXLLM", kDigest, {{"a.bin", 3}, {"b.json", 0}}));
  EXPECT_FALSE(ModelSnapshotCache::isComplete(root(), "MLXLLM", kDigest, {{"a.bin", 3}, {"x/b.json", 5}}));
  EXPECT_FALSE(ModelSnapshotCache::isComplete(root(), "MLXLLM", kDigest, {{"a.bin", 3}, {"b.json", 4}}));
  // One extra file, even a dot file, makes the list that passed above fail.
  writeFile(snapshot() / ".hidden", 1);
  EXPECT_FALSE(ModelSnapshotCache::isComplete(root(), "MLXLLM", kDigest, exact));
}

TEST_F(SnapshotStoreTest, StagingDirectoriesAreFoundUnderEveryLabel) {
  const fs::path a = root() / "snapshots" / "MLXLLM" / SharedModelStoreLayout::newStagingName(kDigest);
  const fs::path b = root() / "snapshots" / "MLXWhisper" / SharedModelStoreLayout::newStagingName(kDigest);
  fs::create_directories(a);
  fs::create_directories(b);
  // A finished snapshot next to a staging directory must not be listed.
  fs::create_directories(snapshot());
  auto found = SharedModelStoreLayout::stagingDirectories(root());
  // Directory iteration has no fixed order. After sorting, a precedes b because "MLXLLM" sorts
  // before "MLXWhisper".
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{a, b}));
}

}  // namespace shared_model_store_layout_test
}  // namespace tolvane
