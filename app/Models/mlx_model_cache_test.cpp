/*
 * Tests the hub-cache functions on hand-made folders, then the joined view of hub cache and
 * verified store for a real catalogue entry. Each test that touches the disk builds its files in
 * its own temporary directory through put and completeSnapshot, whose known sizes make the
 * expected byte totals exact. The two store tests run as sequences: later expectations depend on
 * the folders, links and records that earlier steps left or removed, so their steps cannot be
 * reordered freely.
 */
#include "app/Models/mlx_model_cache.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/Models/generated_offering_policy.h"
#include "app/Models/model_snapshot_identity.h"
#include "app/Security/shared_model_store_layout.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace mlx_model_cache_test {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces existing content. The default content is one byte,
// which counts in the totals expected below.
void put(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Writes the least that isComplete accepts for a text model: 22 + 1 + 1 + 7 = 31 bytes. It leaves
// out the preprocessor config, so a vision check on it fails until a case adds one.
void completeSnapshot(const fs::path& dir) {
  put(dir / "config.json", R"({"model_type":"qwen3"})");
  put(dir / "tokenizer.json");
  put(dir / "tokenizer_config.json");
  put(dir / "model.safetensors", "weights");
}

TEST(MLXWeightsCacheTest, RepositoryNames) {
  for (const char* repo : {"org/name", "a/b.c-d_e"}) EXPECT_TRUE(MLXWeightsCache::isValidRepo(repo)) << repo;
  // The names break one rule each: a second slash, an empty part on either side, a dot name on
  // either side, a backslash, and no slash at all.
  for (const char* repo : {"org/name/x", "/name", "org/", "./name", "org/..", "or\\g/name", "name"}) {
    EXPECT_FALSE(MLXWeightsCache::isValidRepo(repo)) << repo;
  }
  EXPECT_EQ(MLXWeightsCache::repoDirectory("/c", "mlx-community/Qwen3-4B"), fs::path("/c/models--mlx-community--Qwen3-4B"));
  // Forty characters is the right length, but upper-case digits are refused.
  EXPECT_EQ(MLXWeightsCache::snapshotDirectory("/c", "org/n", std::string(40, 'A')), std::nullopt);
}

TEST(MLXWeightsCacheTest, CompletenessRules) {
  testing::TempDir dir;
  // Each case changes a snapshot that starts out complete, so the change or the vision flag alone
  // accounts for the expected result.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool vision;
    bool complete;
  } cases[] = {
      {"plain", [](const fs::path&) {}, false, true},
      {"vision without processor config", [](const fs::path&) {}, true, false},
      {"vision with processor config", [](const fs::path& d) { put(d / "preprocessor_config.json"); }, true, true},
      {"empty model type", [](const fs::path& d) { put(d / "config.json", R"({"model_type":""})"); }, false, false},
      {"config not an object", [](const fs::path& d) { put(d / "config.json", "[]"); }, false, false},
      {"no tokenizer config", [](const fs::path& d) { fs::remove(d / "tokenizer_config.json"); }, false, false},
      {"stray shard without index", [](const fs::path& d) { put(d / "model-00001-of-00002.safetensors"); }, false, false},
      {"index naming two present shards",
       [](const fs::path& d) {
         // Without the single weights file, only the index and its shards can make this snapshot
         // complete.
         fs::remove(d / "model.safetensors");
         put(d / "model.safetensors.index.json", R"({"weight_map":{"a":"s1.safetensors","b":"s2.safetensors"}})");
         put(d / "s1.safetensors");
         put(d / "s2.safetensors");
       },
       false, true},
      {"index with a missing shard",
       [](const fs::path& d) {
         // The model.safetensors from completeSnapshot is still there; the missing s3 must fail
         // the check all the same, because the index takes precedence.
         put(d / "model.safetensors.index.json", R"({"weight_map":{"a":"s1.safetensors","b":"s3.safetensors"}})");
         put(d / "s1.safetensors");
       },
       false, false},
      {"empty weight map", [](const fs::path& d) { put(d / "model.safetensors.index.json", R"({"weight_map":{}})"); },
       false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh numbered folder keeps files of one case from leaking into the next.
    const fs::path snapshot = dir / std::to_string(n++);
    completeSnapshot(snapshot);
    c.change(snapshot);
    EXPECT_EQ(MLXWeightsCache::isComplete(snapshot, c.vision), c.complete) << c.name;
  }
}

TEST(MLXWeightsCacheTest, SizesCountBlobsAndRemovalRefusesLinks) {
  testing::TempDir dir;
  const fs::path repo = *MLXWeightsCache::repoDirectory(dir.path(), "org/m");
  put(repo / "blobs" / "a", std::string(10, 'a'));
  put(repo / "blobs" / "b", std::string(5, 'b'));
  // The link must not count: 10 + 5 = 15, where following it would give 25.
  fs::create_symlink(repo / "blobs" / "a", repo / "blobs" / "link");
  EXPECT_EQ(MLXWeightsCache::sizeOnDisk(repo), 15);
  EXPECT_EQ(MLXWeightsCache::remove(dir.path(), "org/m"), 15);
  EXPECT_FALSE(fs::exists(repo));
  // Removing an absent repository is no error and frees 0 bytes.
  EXPECT_EQ(MLXWeightsCache::remove(dir.path(), "org/m"), 0);
  EXPECT_THROW(MLXWeightsCache::remove(dir.path(), "org/../x"), fs::filesystem_error);
  fs::create_directories(dir / "elsewhere/blobs");
  // Now the repository folder is itself a link. Its size reads as 0, removal throws, and the
  // folder behind it must survive.
  fs::create_directory_symlink(dir / "elsewhere", repo);
  EXPECT_EQ(MLXWeightsCache::sizeOnDisk(repo), 0);
  EXPECT_THROW(MLXWeightsCache::remove(dir.path(), "org/m"), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(dir / "elsewhere/blobs"));
}

// A catalogue entry of the given kind whose pin matches it.
MLXCatalogEntry pinnedEntry(MLXModelKind kind) {
  for (const auto& entry : MLXModelCatalog::entries()) {
    const auto* pin = GeneratedOfferingPolicy::snapshotPin(entry.id);
    // Requires the repository and revision to agree, since a pin that differs in either would make
    // status ignore the verified copy and remove throw.
    if (entry.kind == kind && pin != nullptr && pin->repo == entry.repo && pin->revision == entry.revision) return entry;
  }
  throw std::logic_error("no pinned entry");
}

TEST(MLXModelCacheTest, StatusJoinsTheHubCacheAndTheVerifiedStore) {
  testing::TempDir dir;
  const fs::path hub = dir / "hub";
  const fs::path store = dir / "VerifiedModels";
  const MLXCatalogEntry entry = pinnedEntry(MLXModelKind::llm);
  // Neither folder exists yet, which must read as empty and not raise an error.
  EXPECT_EQ(MLXModelCache::status(entry, hub, store).bytesOnDisk, 0);
  EXPECT_FALSE(MLXModelCache::status(entry, hub, store).isComplete);

  const auto* pin = GeneratedOfferingPolicy::snapshotPin(entry.id);
  const fs::path verified = SharedModelStoreLayout::snapshotDirectory(store, pin->framework, pin->treeSHA256);
  completeSnapshot(verified);
  auto status = MLXModelCache::status(entry, hub, store);
  EXPECT_TRUE(status.isComplete);
  // The four files of completeSnapshot, 31 bytes in all, with nothing yet from the hub.
  EXPECT_EQ(status.bytesOnDisk, 22 + 1 + 1 + 7);
  EXPECT_TRUE(status.lastModified.has_value());

  // A link inside the verified copy: no bytes and not complete.
  fs::create_symlink(verified / "model.safetensors", verified / "extra");
  EXPECT_FALSE(MLXModelCache::status(entry, hub, store).isComplete);
  // The link is met while the folder is being measured, so the throw comes before any deletion and
  // the copy is still there for the steps below.
  EXPECT_THROW(MLXModelCache::remove(entry, hub, store), fs::filesystem_error);
  fs::remove(verified / "extra");

  // A hub snapshot under an upper-case revision never counts.
  const fs::path repo = *MLXWeightsCache::repoDirectory(hub, entry.repo);
  put(repo / "blobs" / "x", std::string(100, 'x'));
  completeSnapshot(repo / "snapshots" / entry.revision);
  // 31 verified bytes plus the 100-byte blob. The files under "snapshots" add nothing, because
  // only "blobs" is measured on the hub side.
  EXPECT_EQ(MLXModelCache::status(entry, hub, store).bytesOnDisk, 131);
  EXPECT_EQ(MLXModelCache::remove(entry, hub, store), 131);
  EXPECT_FALSE(fs::exists(verified));
  EXPECT_FALSE(fs::exists(repo));
  // With both places empty, a second removal succeeds and frees nothing.
  EXPECT_EQ(MLXModelCache::remove(entry, hub, store), 0);
}

// A snapshot stored under another digest than the pin's (the signed
// descriptor's) is found through its record; a record that is no link to a
// digest, or names a missing folder, leaves the pin's folder.
TEST(MLXModelCacheTest, TheRecordedSnapshotOfTheRevisionIsTheOneFoundAndRemoved) {
  testing::TempDir dir;
  const fs::path hub = dir / "hub";
  const fs::path store = dir / "VerifiedModels";
  const MLXCatalogEntry entry = pinnedEntry(MLXModelKind::llm);
  const auto* pin = GeneratedOfferingPolicy::snapshotPin(entry.id);
  // This list serves to derive a valid digest that differs from the pin's; it names one file,
  // while the folder made below holds four.
  const std::vector<ModelSnapshotDescriptor::File> files{{"config.json", std::string(64, '0'), 22}};
  const std::string other = ModelSnapshotDescriptor::canonicalTreeSHA256(files);
  // Stops the test here if the digests agree, because the rest needs two separate folders.
  ASSERT_NE(other, pin->treeSHA256);
  const fs::path signedCopy = SharedModelStoreLayout::snapshotDirectory(store, pin->framework, other);
  completeSnapshot(signedCopy);
  const ModelSnapshotDescriptor descriptor(pin->framework, entry.repo, entry.revision, files, other);
  // The copy is on disk, but without a record the look-up tries only the pin's digest, whose
  // folder does not exist.
  EXPECT_FALSE(MLXModelCache::status(entry, hub, store).isComplete) << "no record yet";

  ModelSnapshotIdentity::record(signedCopy, descriptor);
  EXPECT_EQ(ModelSnapshotIdentity::recordedTree(store, pin->framework, entry.repo, entry.revision), other);
  EXPECT_EQ(MLXModelCache::verifiedLocation(entry, store), signedCopy);
  EXPECT_TRUE(MLXModelCache::status(entry, hub, store).isComplete);
  EXPECT_EQ(MLXModelCache::status(entry, hub, store).bytesOnDisk, 31) << "the record itself holds no bytes";
  // The framework label is part of what a record is looked up by, so another label finds nothing.
  EXPECT_EQ(ModelSnapshotIdentity::recordedTree(store, "MLXVLM", entry.repo, entry.revision), std::nullopt);

  // Both the recorded folder and the pin's go, and the record with them.
  const fs::path pinned = SharedModelStoreLayout::snapshotDirectory(store, pin->framework, pin->treeSHA256);
  completeSnapshot(pinned);
  // 31 bytes from the recorded folder in the first pass and 31 from the pin's in the second.
  EXPECT_EQ(MLXModelCache::remove(entry, hub, store), 62);
  EXPECT_FALSE(fs::exists(signedCopy));
  EXPECT_FALSE(fs::exists(pinned));
  EXPECT_EQ(ModelSnapshotIdentity::recordedTree(store, pin->framework, entry.repo, entry.revision), std::nullopt);

  // A record naming a missing folder, or a plain file in its place, points nowhere.
  ModelSnapshotIdentity::record(signedCopy, descriptor);
  completeSnapshot(pinned);
  // The record was written again after its folder had been removed, so the look-up must fall back
  // to the pin's folder.
  EXPECT_EQ(MLXModelCache::verifiedLocation(entry, store), pinned);
  const fs::path label = SharedModelStoreLayout::frameworkDirectory(store, pin->framework);
  // Swaps the record for a plain file whose text is the very digest it stood for, to show that
  // content alone does not make a record.
  for (const auto& item : fs::directory_iterator(label)) {
    if (item.path().filename().string().ends_with(".tree")) {
      fs::remove(item.path());
      put(item.path(), other);
    }
  }
  // With the folder back in place, only the form of the record can explain why it is not found.
  completeSnapshot(signedCopy);
  EXPECT_EQ(ModelSnapshotIdentity::recordedTree(store, pin->framework, entry.repo, entry.revision), std::nullopt);
  EXPECT_EQ(MLXModelCache::verifiedLocation(entry, store), pinned);
  // A descriptor whose digest is not the folder's name records nothing.
  ModelSnapshotIdentity::record(pinned, descriptor);
  // Had the digest been recorded, this would return signedCopy, which exists again.
  EXPECT_EQ(MLXModelCache::verifiedLocation(entry, store), pinned);
}

}  // namespace mlx_model_cache_test
}  // namespace tolvane
