/*
 * Exercises the manager against real files in a temporary folder, with coroutines driven to
 * completion on a local io_context. The fixture writes packages and receipts by hand, then checks
 * what the manager reports, what it deletes and how leases block removal. The gate is shared
 * between fixture and manager, so a test can count open uses.
 */
#include "app/Models/model_manager.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/Models/generated_offering_policy.h"
#include "app/Models/model_manager_test_support.h"
#include "app/Security/shared_model_store_layout.h"
#include "platform/exec/run_until_complete.h"
#include "platform/json/strict_json.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace model_manager_test {

namespace fs = std::filesystem;

// Creates the parent folders first, since an ofstream does not make them and would write nothing.
void touch(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ManagedModelTest, RawValuesAndOrder) {
  EXPECT_EQ(ManagedModels::allCases().front(), ManagedModel::whisperTiny);
  EXPECT_EQ(ManagedModels::allCases().back(), ManagedModel::realEsrganX4);
  EXPECT_EQ(ManagedModels::allCases().size(), 8u);
  EXPECT_EQ(ManagedModels::fromRaw("sdxl-base-1.0"), ManagedModel::sdxlBase);
  EXPECT_EQ(ManagedModels::fromRaw("sdxl-base"), std::nullopt);
  EXPECT_EQ(ManagedModels::fromRaw("Whisper-tiny"), std::nullopt);
  EXPECT_EQ(ManagedModels::rawValue(ManagedModel::realEsrganX4), "real-esrgan-x4");
}

class ModelManagerTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  testing::TempDir dir_{"manager"};
  std::shared_ptr<ModelCacheAccess> gate_ = ModelCacheAccess::make();
  int changed_ = 0;
  // Declared last because its initialiser uses the executor, the folder, the gate and the counter,
  // and members are initialised in declaration order.
  ModelManager manager_{io_.get_executor(), testing::managerOptionsIn(dir_.path(), gate_, [this] { ++changed_; })};

  template <class T>
  T run(asio::awaitable<T> operation) {
    return exec::runUntilComplete(io_, std::move(operation));
  }
  // The package is a folder holding one 5-byte file, whatever its extension, which is why the size
  // checks expect 5. Leaving out either half gives a model that must not count as cached.
  void install(ManagedModel model, bool package = true, bool receipt = true) {
    const std::string raw(ManagedModels::rawValue(model));
    if (package) touch(dir_ / "Models" / (raw + std::string(ManagedModels::fileExtension(model))) / "weights.bin", "12345");
    if (receipt) touch(dir_ / "Models" / (raw + ".sha256"));
  }
};

TEST_F(ModelManagerTest, PackageAndReceiptBothMakeAModelCached) {
  install(ManagedModel::whisperTiny, true, false);
  EXPECT_FALSE(run(manager_.isCached(ManagedModel::whisperTiny)));
  EXPECT_EQ(run(manager_.lastModified(ManagedModel::whisperTiny)), std::nullopt);
  try {
    run(manager_.ensure(ManagedModel::whisperTiny));
    FAIL();
  } catch (const ModelManager::ModelError& error) {
    EXPECT_STREQ(error.what(), "Model download failed: This legacy model is not offered for download.");
  }
  // The failed ensure had already taken a use lease; it must be gone once the exception has left
  // the coroutine.
  EXPECT_EQ(gate_->openUses(), 0u);
  install(ManagedModel::whisperBase, false, true);
  // With only a receipt there are no package bytes to count, so the result is 0, yet the receipt
  // is still removed.
  EXPECT_EQ(run(manager_.evict(ManagedModel::whisperBase)), 0);
  EXPECT_FALSE(fs::exists(dir_ / "Models" / "whisper-base.sha256"));
  install(ManagedModel::whisperTiny);
  EXPECT_EQ(run(manager_.bytesOnDisk(ManagedModel::whisperTiny)), 5);
}

TEST_F(ModelManagerTest, ALentPathStaysUnderItsLeaseUntilTheCallerDropsIt) {
  install(ManagedModel::realEsrganX4);
  auto lent = run(manager_.ensure(ManagedModel::realEsrganX4));
  EXPECT_EQ(lent.path, dir_ / "Models" / "real-esrgan-x4.safetensors");
  EXPECT_THROW(run(manager_.evict(ManagedModel::realEsrganX4)), ModelCacheAccess::AccessError);
  EXPECT_THROW(run(manager_.evictAll()), ModelCacheAccess::AccessError);
  // evict and evictAll let the refusal through, while reconcileRetired catches it and returns an
  // empty list.
  EXPECT_EQ(run(manager_.reconcileRetired({"whisper-tiny"})), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(lent.path));
  lent.lease.reset();
  EXPECT_EQ(run(manager_.evict(ManagedModel::realEsrganX4)), 5);
  EXPECT_FALSE(fs::exists(lent.path));
}

TEST_F(ModelManagerTest, CachedModelsAndRetirement) {
  install(ManagedModel::whisperLargeV3Turbo);
  install(ManagedModel::whisperBase);
  EXPECT_EQ(run(manager_.cachedModels()), std::vector<std::string>{"whisper-large-v3"});
  // The raw value is not the advertised id, so this call must leave the package in place for the
  // retirement two lines below.
  EXPECT_EQ(run(manager_.reconcileRetired({"whisper-large-v3-turbo"})), std::vector<std::string>{});
  EXPECT_EQ(run(manager_.reconcileRetired({})), std::vector<std::string>{});
  EXPECT_EQ(run(manager_.reconcileRetired({"whisper-large-v3"})), std::vector<std::string>{"whisper-large-v3"});
  EXPECT_FALSE(run(manager_.isCached(ManagedModel::whisperLargeV3Turbo)));
  // A retired catalogue model without cached bytes is not listed.
  const std::string catalogueID = MLXModelCatalog::entries().front().id;
  EXPECT_EQ(run(manager_.reconcileRetired({catalogueID})), std::vector<std::string>{});
}

TEST_F(ModelManagerTest, ResettingAppDataRemovesEveryStagedSnapshot) {
  install(ManagedModel::sdTurbo);
  const fs::path store = dir_ / "VerifiedModels";
  // One finished snapshot and one unfinished staging folder, under different frameworks, show that
  // the whole snapshots folder goes and not just known models.
  touch(SharedModelStoreLayout::snapshotDirectory(store, "MLXWhisper", std::string(64, 'a')) / "model.bin");
  touch(SharedModelStoreLayout::frameworkDirectory(store, "VoxmereTTS") /
        SharedModelStoreLayout::newStagingName(std::string(64, 'b')) / "partial.bin");
  run(manager_.evictAll());
  EXPECT_FALSE(fs::exists(dir_ / "Models"));
  EXPECT_FALSE(fs::exists(store / "snapshots"));
  // Each of the 8 managed models triggers one call, installed or not, and the reset adds a final
  // one: 8 + 1 = 9.
  EXPECT_GE(changed_, 9);
  run(manager_.evictAll());  // an empty cache resets fine
}

}  // namespace model_manager_test
}  // namespace tolvane
