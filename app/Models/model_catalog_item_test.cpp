/*
 * Exercises the pane rows against a temporary directory, a private cache gate and a fake volume
 * probe. The fixture's environment() ties these together, and each test runs the coroutines to
 * completion on the fixture's io_context. The tests cover which rows are listed, the texts for
 * managed, offered and outdated rows, and where delete, download and status requests end up.
 */
#include "app/Models/model_catalog_item.h"

#include <gtest/gtest.h>

#include "app/Models/disk_space.h"
#include "app/Models/generated_offering_policy.h"
#include "app/Models/model_manager_test_support.h"
#include "platform/exec/run_until_complete.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace catalog_item_test {

namespace fs = std::filesystem;

// Large enough for the hardware check to pass, so the block reasons expected below come from the
// offer, the profile or the storage trial.
const HostCompute kRoomyHost{std::int64_t{1} << 40, 0, 128};

// The storage trial must not depend on the free space of the machine that runs the test.
DiskSpace::VolumeProbe volumesWith(std::int64_t freeBytes) {
  // Every path reports the same volume name, so the store and the temporary directory count as one
  // volume.
  return {[](const fs::path&) { return std::string("one-volume"); }, [freeBytes](const fs::path&) { return freeBytes; }};
}

class ModelCatalogItemTest : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after manager_, which holds an executor of this
  // context.
  asio::io_context io_;
  testing::TempDir dir_{"items"};
  std::shared_ptr<ModelCacheAccess> gate_ = ModelCacheAccess::make();
  int changed_ = 0;
  // Environments hold a pointer to this member, so assigning a new probe changes what the next
  // storage trial sees.
  DiskSpace::VolumeProbe volumes_ = volumesWith(std::int64_t{1} << 50);
  ModelManager manager_{io_.get_executor(), testing::managerOptionsIn(dir_.path(), gate_)};

  // The result points into the fixture through manager_, volumes_ and the captured this, so it
  // must not outlive the test.
  ModelCatalogItem::Environment environment() {
    ModelCatalogItem::Environment env;
    env.manager = &manager_;
    env.gate = gate_;
    env.hubRoot = dir_ / "hub";
    env.modelRoot = [this]() -> std::optional<fs::path> { return dir_ / "VerifiedModels"; };
    env.cacheChanged = [this] { ++changed_; };
    env.host = kRoomyHost;
    env.volumes = &volumes_;
    return env;
  }
  template <class T>
  T run(asio::awaitable<T> operation) {
    return exec::runUntilComplete(io_, std::move(operation));
  }
  MLXCatalogEntry offeredLanguageEntry() {
    // Takes the first offered language model instead of a fixed id, so the tests keep working when
    // the offering changes; with none offered the test fails by exception.
    for (const auto& item : ModelCatalogItem::all()) {
      const auto& entry = std::get<MLXCatalogEntry>(item.row());
      if (entry.kind == MLXModelKind::llm) return entry;
    }
    throw std::logic_error("none");
  }
};

TEST_F(ModelCatalogItemTest, RowsOfThePane) {
  for (const auto& item : ModelCatalogItem::all()) {
    ASSERT_TRUE(std::holds_alternative<MLXCatalogEntry>(item.row()));
    EXPECT_EQ(GeneratedOfferingPolicy::offeredModelIDs().count(item.id()), 1u) << item.id();
  }
  const auto inspectable = ModelCatalogItem::cacheInspectable();
  // Eight managed models come first, which puts the first catalogue entry at index 8.
  ASSERT_EQ(inspectable.size(), 8 + MLXModelCatalog::entries().size());
  EXPECT_EQ(inspectable[0].cacheIdentity(), "managed:whisper-tiny");
  EXPECT_EQ(inspectable[8].cacheIdentity(), "mlx:" + MLXModelCatalog::entries().front().id);
}

TEST_F(ModelCatalogItemTest, TextsOfManagedAndCatalogueRows) {
  const ModelCatalogItem managed(ManagedModel::sdTurbo);
  EXPECT_EQ(managed.resourceSummary(), "Resource requirements unavailable — downloads disabled");
  EXPECT_EQ(managed.downloadBlockReason(false, environment()), "This model is not currently offered.");
  EXPECT_EQ(managed.downloadBlockReason(true, environment()), "This model is not currently offered.");

  const ModelCatalogItem row(offeredLanguageEntry());
  EXPECT_EQ(row.resourceSummary().rfind("Needs ", 0), 0u) << row.resourceSummary();
  EXPECT_NE(row.resourceSummary().find(" KV budget at 4K context + runtime/system"), std::string::npos);
  // The core gate counts a GPU's cores where there is one and the CPU's otherwise.
  EXPECT_EQ(row.resourceSummary().find("GPU"), std::string::npos) << row.resourceSummary();
  EXPECT_EQ(row.downloadBlockReason(false, environment()), std::nullopt);
  const auto before = DiskSpace::liveReservationCount();
  EXPECT_EQ(row.downloadBlockReason(true, environment()), std::nullopt);
  EXPECT_EQ(DiskSpace::liveReservationCount(), before) << "the trial holds no space";
  // Leaves only the safety margin free, so the trial has to be refused.
  volumes_ = volumesWith(DiskSpace::kSafetyMarginBytes);
  const auto full = row.downloadBlockReason(true, environment());
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->rfind("Not enough free space on the model/cache or temporary volume: need ", 0), 0u) << *full;
  EXPECT_EQ(row.downloadBlockReason(false, environment()), std::nullopt) << "space is checked only when asked";
  volumes_ = volumesWith(std::int64_t{1} << 50);

  MLXCatalogEntry otherRevision = offeredLanguageEntry();
  // The id is still an offered one; the changed revision alone must make the profile lookup fail.
  // The summary replaces that error with its fixed text, while the block reason passes it on.
  otherRevision.revision = std::string(40, 'e');
  const ModelCatalogItem stale(otherRevision);
  EXPECT_EQ(stale.resourceSummary(), "Resource requirements unavailable — downloads disabled");
  EXPECT_EQ(stale.downloadBlockReason(false, environment()),
            "This model has no current verified resource profile or is not offered.");
}

TEST_F(ModelCatalogItemTest, DeleteAndDownloadRouting) {
  const ModelCatalogItem row(offeredLanguageEntry());
  {
    // Holds the cache in use for this block only. The removal is refused before the notification,
    // hence the count of 0, and the next removal succeeds once the job is gone.
    auto job = gate_->beginUse();
    EXPECT_THROW(run(row.remove(environment())), ModelCacheAccess::AccessError);
    EXPECT_EQ(changed_, 0);
  }
  // The temporary hub holds nothing to delete, so 0 bytes are freed, yet the change is still
  // announced once.
  EXPECT_EQ(run(row.remove(environment())), 0);
  EXPECT_EQ(changed_, 1);
  try {
    // The empty context and null progress are never used, because the refusal comes before the
    // downloader is called.
    run(ModelCatalogItem(ManagedModel::whisperTiny).download(exec::TaskContext(), nullptr, environment()));
    FAIL();
  } catch (const ModelCatalogItem::OfferingError& error) {
    EXPECT_STREQ(error.what(), "This model is not currently offered.");
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(ModelCatalogItem::OfferingError::domain(), "io.tolvane.offering");
  }
  const auto status = run(ModelCatalogItem(ManagedModel::whisperTiny).diskStatus(environment()));
  EXPECT_FALSE(status.isComplete);
  EXPECT_EQ(status.bytesOnDisk, 0);
}

}  // namespace catalog_item_test
}  // namespace tolvane
