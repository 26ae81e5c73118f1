// The models page's rules (filters, search, order, rows, the disk card) as
// tables, and its removal runs over real cache folders: large caches are
// sparse files, so a 30 GB model costs nothing on disk.
#include "app/ui/models_pane.h"

#include <fstream>

#include <gtest/gtest.h>

#include "app/Models/model_manager_test_support.h"
#include "platform/exec/io_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace models_pane_test {

namespace fs = std::filesystem;
// Decimal gigabytes, matching the code under test: 1.5 GB of weights must come out as
// 1'500'000'000 bytes, and 50 * GB must print as "50 GB".
constexpr std::int64_t GB = 1'000'000'000;
// Rows are judged on a roomy volume, whatever the test machine has free.
const DiskSpace::VolumeProbe kRoomyVolumes{[](const fs::path&) { return std::string("one-volume"); },
                                           [](const fs::path&) { return std::int64_t{1} << 50; }};

// Builds a catalogue item without the real catalogue. The id also names the repo, and the cache
// identity becomes "mlx:" plus the id, which is the key the status maps below use. Only the kind
// and the size steer filtering and order.
ModelCatalogItem entryItem(std::string id, MLXModelKind kind, double weightsGB) {
  MLXCatalogEntry entry;
  entry.id = std::move(id);
  entry.repo = "org/" + entry.id;
  entry.revision = std::string(40, 'a');
  entry.kind = kind;
  entry.weightsGB = weightsGB;
  return ModelCatalogItem(entry);
}

// Keeps the list's order, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const std::vector<ModelCatalogItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id());
  return out;
}

// Bytes and completeness are set independently, because the rules treat them separately: a cache
// can hold bytes and be incomplete, or be marked complete with no bytes at all.
MLXModelCache::Status onDisk(std::int64_t bytes, bool complete = false) {
  MLXModelCache::Status status;
  status.bytesOnDisk = bytes;
  status.isComplete = complete;
  return status;
}

TEST(ModelsPaneRulesTest, FilterSearchAndOrder) {
  // The list is deliberately not in size order, and two entries share 1.5 GB, so both the sort and
  // its stability show: llama-3.2-1b has to stay ahead of phi-mini.
  const std::vector<ModelCatalogItem> items{
      entryItem("llama-3.2-1b", MLXModelKind::llm, 1.5), entryItem("qwen-vl", MLXModelKind::vlm, 0.7),
      entryItem("embed-small", MLXModelKind::embedding, 0.3), entryItem("phi-mini", MLXModelKind::llm, 1.5),
      entryItem("llava", MLXModelKind::vlm, 4.0)};
  // Keyed by cache identity, not item id. The other three items have no status at all, as on a
  // page that has not read them yet, and must not count as downloaded.
  const ModelStatuses statuses{{"mlx:qwen-vl", onDisk(10)}, {"mlx:llava", onDisk(0, true)}};
  struct Case {
    ModelsFilter filter;
    std::string query;
    std::vector<std::string> expected;
  };
  // The space cases rest on the label "MLX · LLM": " llm" matches the space before the last word,
  // while "llm " finds nothing because the label ends there. A query of spaces alone acts like an
  // empty one.
  const std::vector<Case> cases{
      // Smallest first; equal sizes keep catalogue order.
      {ModelsFilter::all, "", {"embed-small", "qwen-vl", "llama-3.2-1b", "phi-mini", "llava"}},
      {ModelsFilter::all, "   ", {"embed-small", "qwen-vl", "llama-3.2-1b", "phi-mini", "llava"}},
      {ModelsFilter::all, "LLAMA", {"llama-3.2-1b"}},
      // The family label is searched, spaces kept in the needle.
      {ModelsFilter::all, "vlm", {"qwen-vl", "llava"}},
      {ModelsFilter::all, " llm", {"llama-3.2-1b", "phi-mini"}},
      {ModelsFilter::all, "llm ", {}},
      // A partial download counts; a complete one with no bytes does not.
      {ModelsFilter::downloaded, "", {"qwen-vl"}},
      {ModelsFilter::mlxLLM, "", {"llama-3.2-1b", "phi-mini"}},
      {ModelsFilter::mlxVLM, "", {"qwen-vl", "llava"}},
      {ModelsFilter::coreML, "", {}},
      {ModelsFilter::languages, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(ModelsPaneRules::filteredItems(items, c.filter, c.query, statuses)), c.expected)
        << label(c.filter) << " / '" << c.query << "'";
  }
  EXPECT_EQ(ModelsPaneRules::familyLabel(items[0]), "MLX \xC2\xB7 LLM");
  EXPECT_EQ(ModelsPaneRules::familyLabel(items[2]), "MLX \xC2\xB7 Embeddings");
  EXPECT_EQ(ModelsPaneRules::approximateBytes(items[0]), 1'500'000'000);
  // The literal is split because a hex escape takes every hex digit that follows: written as one
  // string, the 4 would become part of the \x97 escape.
  EXPECT_EQ(ModelsPaneRules::displayName(ModelCatalogItem(ManagedModel::realEsrganX4)), "Real-ESRGAN \xC3\x97" "4");
  EXPECT_EQ(ModelsPaneRules::approximateBytes(ModelCatalogItem(ManagedModel::sdxlBase)), 5 * GB);

  using F = ModelsFilter;
  // Model filters follow the items present: the two vision models bring in mlxVLM, the embedding
  // model adds no filter, and coreML stays out without a managed model. The languages filter
  // depends on the offered workloads instead, so "mlx_llm" does not bring it in and
  // "apple_translate" below does.
  EXPECT_EQ(ModelsPaneRules::availableFilters(items, {"mlx_llm"}), (std::vector<F>{F::all, F::downloaded, F::mlxLLM, F::mlxVLM}));
  EXPECT_EQ(ModelsPaneRules::availableFilters({items[0]}, {"apple_translate"}),
            (std::vector<F>{F::all, F::downloaded, F::mlxLLM, F::languages}));
  EXPECT_EQ(ModelsPaneRules::availableFilters({ModelCatalogItem(ManagedModel::sdTurbo)}, {}),
            (std::vector<F>{F::all, F::downloaded, F::coreML}));
}

TEST(ModelsPaneRulesTest, RowStates) {
  const ModelCatalogItem item = entryItem("llama-3.2-1b", MLXModelKind::llm, 1.5);
  struct Case {
    const char* name;
    std::optional<MLXModelCache::Status> status;
    std::optional<double> progress;
    std::size_t activeTasks;
    std::optional<std::string> block;
    ModelRowView::State state;
    std::string size;
    bool download, remove, removeEnabled;
  };
  // The three closing booleans are showDownload, showRemove and removeEnabled. Remove shows only
  // with bytes on disk and no download running, so "complete, no bytes" hides both buttons and
  // falls back to the estimated size, marked "~". removeEnabled is judged apart from visibility:
  // it is true even where Remove is hidden, and false while a download or a job runs. A block
  // reason leaves a downloaded row as it was.
  const std::vector<Case> cases{
      {"before any status", std::nullopt, std::nullopt, 0, std::nullopt, ModelRowView::State::none, "~1.5 GB", true, false, true},
      {"complete, no bytes", onDisk(0, true), std::nullopt, 0, std::nullopt, ModelRowView::State::downloaded, "~1.5 GB", false, false, true},
      {"partial", onDisk(700'000'000), std::nullopt, 0, std::nullopt, ModelRowView::State::partial, "700 MB", true, true, true},
      {"downloaded", onDisk(1'600'000'000, true), std::nullopt, 0, std::nullopt, ModelRowView::State::downloaded, "1.6 GB", false, true, true},
      {"downloading", onDisk(700'000'000), 0.25, 0, std::nullopt, ModelRowView::State::partial, "700 MB", false, false, false},
      {"a job runs", onDisk(1'600'000'000, true), std::nullopt, 1, std::nullopt, ModelRowView::State::downloaded, "1.6 GB", false, true, false},
      {"blocked, downloaded", onDisk(1'600'000'000, true), std::nullopt, 0, "Needs more memory", ModelRowView::State::downloaded, "1.6 GB", false, true, true},
  };
  for (const auto& c : cases) {
    ModelsPaneState state;
    // With no status the key is left out rather than set to a default, so the first case covers a
    // row drawn before its cache was read.
    if (c.status) state.statuses[item.cacheIdentity()] = *c.status;
    if (c.progress) state.downloadProgress[item.id()] = *c.progress;
    state.activeTasks = c.activeTasks;
    const ModelRowView row = rowView(item, state, c.block);
    EXPECT_EQ(row.state, c.state) << c.name;
    EXPECT_EQ(row.sizeLine, c.size) << c.name;
    EXPECT_EQ(row.showDownload, c.download) << c.name;
    EXPECT_EQ(row.showRemove, c.remove) << c.name;
    EXPECT_EQ(row.removeEnabled, c.removeEnabled) << c.name;
    EXPECT_EQ(row.progress, c.progress) << c.name;
    // Storage matters only if a download could still start. The "partial" case gives true,
    // "downloading" gives false because of its progress, and "downloaded" gives false because it
    // is complete.
    EXPECT_EQ(rowChecksStorage(item, state), !(c.status && c.status->isComplete) && !c.progress) << c.name;
  }

  // A blocked model: Download disabled, the switch turns off but not on.
  ModelsPaneState state;
  ModelRowView row = rowView(item, state, std::string("Needs more memory"));
  EXPECT_TRUE(row.showDownload);
  EXPECT_FALSE(row.downloadEnabled);
  // Auto-download counts as on while the id is missing from disabledModelIDs, so the switch can
  // still be turned off here. Once the id is inserted below, the same block reason locks it, since
  // the only move left would be turning it on.
  EXPECT_TRUE(row.switchEnabled);
  EXPECT_EQ(row.switchHint, "Needs more memory");
  state.config.disabledModelIDs.insert(item.id());
  row = rowView(item, state, std::string("Needs more memory"));
  EXPECT_FALSE(row.switchEnabled);
  // Without a block reason the hint explains what the off position means, instead of repeating why
  // the model cannot run.
  row = rowView(item, state, std::nullopt);
  EXPECT_EQ(row.switchName, "Auto-download llama-3.2-1b");
  EXPECT_EQ(row.switchHint, "Off \xE2\x80\x94 a job needing this model will be declined instead of downloading it");
}

TEST(ModelsPaneRulesTest, DiskCard) {
  const auto cacheItems = ModelCatalogItem::cacheInspectable();
  ModelsPaneState state;
  ModelsSummaryView view = summaryView(state, cacheItems);
  EXPECT_EQ(view.cachedItems, "across 0 cached items");
  EXPECT_FALSE(view.overBudget);
  EXPECT_FALSE(view.unavailableText);
  EXPECT_EQ(view.budgetCaption, "Unlimited \xE2\x80\x94 models are never removed automatically.");

  // One offered model at exactly the budget, then one byte over it.
  const ModelCatalogItem offered = ModelCatalogItem::all().front();
  // The comparison with the budget is strict: 50 GB against a budget of 50 is still within it, and
  // one more byte puts it over and brings up the button.
  state.config.modelStorageBudgetGB = 50;
  state.statuses[offered.cacheIdentity()] = onDisk(50 * GB);
  view = summaryView(state, cacheItems);
  EXPECT_EQ(view.total, "50 GB");
  EXPECT_EQ(view.cachedItems, "across 1 cached item");
  EXPECT_FALSE(view.overBudget);
  EXPECT_FALSE(view.showFreeUpSpace);
  EXPECT_EQ(view.budgetSelection, 50);
  state.statuses[offered.cacheIdentity()] = onDisk(50 * GB + 1);
  view = summaryView(state, cacheItems);
  EXPECT_TRUE(view.overBudget);
  EXPECT_TRUE(view.showFreeUpSpace);
  EXPECT_EQ(view.freeUpSpaceTitle, "Free up space");

  // A managed model's cache counts as not offered.
  state.statuses["managed:sd-turbo"] = onDisk(1'500'000'000);
  // The unavailable bytes get their own line, yet the cache still counts among the cached items,
  // which go from 1 to 2.
  view = summaryView(state, cacheItems);
  EXPECT_EQ(view.unavailableText, "1.5 GB is cached for models that are not currently offered.");
  EXPECT_EQ(view.cachedItems, "across 2 cached items");
  // A running space run also blocks removals, so the card's buttons go grey while the title
  // changes.
  state.freeingUpSpace = true;
  view = summaryView(state, cacheItems);
  EXPECT_EQ(view.freeUpSpaceTitle, "Freeing up space\xE2\x80\xA6");
  EXPECT_FALSE(view.removalButtonsEnabled);
}

// The page's actions over caches in a temporary folder.
class ModelsPaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_->executor = io_.get_executor();
    services_->clock = exec::systemClock();
    services_->environment.manager = &manager_;
    services_->environment.gate = gate_;
    services_->environment.hubRoot = dir_ / "hub";
    services_->environment.modelRoot = [this]() -> std::optional<fs::path> { return dir_ / "VerifiedModels"; };
    services_->environment.host = HostCompute{std::int64_t{1} << 40, 0, 128};
    services_->environment.volumes = &kRoomyVolumes;
    pane_ = ModelsPane::make(services_, [this] { ++changes_; }, [this](RoutineConfig config) { saved_.push_back(config); });
  }
  // The pane's actions only queue work on its strand, so a test has to drain the context before it
  // reads the state, the saved settings or the disk.
  void settle() { exec::testing::drain(io_); }

  // A hub cache of `gigabytes` (sparse) last changed `ageHours` ago.
  void cache(const MLXCatalogEntry& entry, std::int64_t bytes, int ageHours) {
    const fs::path repo = *MLXWeightsCache::repoDirectory(dir_ / "hub", entry.repo);
    fs::create_directories(repo / "blobs");
    const fs::path blob = repo / "blobs" / "weights";
    // resize_file needs an existing file, so an empty one is created first and then grown to its
    // size.
    std::ofstream(blob).close();
    fs::resize_file(blob, static_cast<std::uintmax_t>(bytes));
    // Set last on purpose: creating the blobs folder changes the repo folder's own time, which
    // would wipe out the age that the oldest-first order depends on.
    fs::last_write_time(repo, fs::file_time_type::clock::now() - std::chrono::hours(ageHours));
  }
  // Takes the first offered entries in catalogue order. It returns fewer than `count` if the
  // catalogue is shorter, so callers that index the result rely on enough entries being offered.
  // std::get throws if one of those rows is not an MLX entry.
  static std::vector<MLXCatalogEntry> offeredEntries(std::size_t count) {
    std::vector<MLXCatalogEntry> out;
    for (const auto& item : ModelCatalogItem::all()) {
      if (out.size() < count) out.push_back(std::get<MLXCatalogEntry>(item.row()));
    }
    return out;
  }
  static MLXCatalogEntry unofferedEntry() {
    for (const auto& entry : MLXModelCatalog::entries()) {
      if (GeneratedOfferingPolicy::offeredModelIDs().count(entry.id) == 0) return entry;
    }
    throw std::logic_error("every entry is offered");
  }
  // -1 means the pane holds no status for the entry, while 0 means a status was read and found
  // nothing. Expecting 0 after a removal therefore also proves that the status is still there and
  // up to date.
  std::int64_t bytesOf(const MLXCatalogEntry& entry) {
    const auto state = pane_->state();
    const auto found = state.statuses.find("mlx:" + entry.id);
    return found == state.statuses.end() ? -1 : found->second.bytesOnDisk;
  }

  // The order of these members matters: the manager's initialiser uses the context, the folder and
  // the gate, so all three must be declared, and thus built, before it.
  asio::io_context io_;
  testing::TempDir dir_{"models-pane"};
  std::shared_ptr<ModelCacheAccess> gate_ = ModelCacheAccess::make();
  ModelManager manager_{io_.get_executor(), testing::managerOptionsIn(dir_.path(), gate_)};
  std::shared_ptr<ModelsPaneServices> services_ = std::make_shared<ModelsPaneServices>();
  std::shared_ptr<ModelsPane> pane_;
  int changes_ = 0;
  std::vector<RoutineConfig> saved_;
};

TEST_F(ModelsPaneTest, FreeUpSpaceDeletesTheOldestUntilWithinTheBudget) {
  const auto entries = offeredEntries(3);
  cache(entries[0], 30 * GB, 2);
  cache(entries[1], 20 * GB, 5);  // the oldest
  cache(entries[2], 10 * GB, 1);
  RoutineConfig config;
  config.modelStorageBudgetGB = 50;
  // The run works from the statuses read here. Together the caches hold 60 GB against a budget of
  // 50, an excess of 10 GB.
  pane_->appeared(config, 0);
  settle();
  EXPECT_EQ(pane_->state().totalBytesOnDisk(), 60 * GB);
  EXPECT_TRUE(pane_->state().overBudget());

  pane_->freeUpSpace();
  settle();
  const auto state = pane_->state();
  // The report gives what was really deleted, not the excess. Caches go whole: the oldest frees 20
  // GB, which covers the 10 GB needed, so the run stops with 40 GB left.
  EXPECT_EQ(state.removalMessage, "Removed 20 GB of cached model data.");
  EXPECT_FALSE(state.freeingUpSpace);
  EXPECT_EQ(bytesOf(entries[1]), 0);
  EXPECT_EQ(bytesOf(entries[0]), 30 * GB) << "the run stops once the excess is freed";
  EXPECT_EQ(bytesOf(entries[2]), 10 * GB);
  EXPECT_FALSE(state.overBudget());

  // Without a budget nothing happens.
  pane_->setBudget(0);
  settle();
  // Exactly one save, from setBudget: freeing space does not store settings. The picker's 0 is
  // saved as no budget at all, not as a budget of zero.
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_.back().modelStorageBudgetGB, std::nullopt);
  pane_->freeUpSpace();
  settle();
  EXPECT_EQ(bytesOf(entries[0]), 30 * GB);
}

TEST_F(ModelsPaneTest, RemovalsOfUnavailableCachesAndOfOneRow) {
  const auto offered = offeredEntries(1).front();
  const auto unoffered = unofferedEntry();
  cache(offered, 2 * GB, 1);
  cache(unoffered, 5 * GB, 1);
  pane_->appeared({}, 0);
  settle();
  EXPECT_EQ(summaryView(pane_->state(), pane_->cacheItems()).unavailableText,
            "5 GB is cached for models that are not currently offered.");
  pane_->removeUnavailableCache();
  settle();
  EXPECT_EQ(pane_->state().removalMessage, "Removed 5 GB of cached model data.");
  EXPECT_EQ(bytesOf(unoffered), 0);
  EXPECT_EQ(bytesOf(offered), 2 * GB);

  // A job holds the models: the removal is refused, the files stay and the row says why.
  {
    // The use lasts until the end of this block, so the settle must happen inside it: remove()
    // only queues the work, and a later drain would find the models free again.
    const auto job = gate_->beginUse();
    pane_->remove(offered.id, false);
    settle();
  }
  EXPECT_EQ(pane_->state().rowErrors.at(offered.id), ModelCacheAccess::AccessError().what());
  EXPECT_EQ(bytesOf(offered), 2 * GB);

  pane_->remove(offered.id, false);
  settle();
  // A removal that succeeds also clears the error left on the row by the refused attempt.
  EXPECT_EQ(pane_->state().rowErrors.count(offered.id), 0u);
  // The closing sentence comes from the false passed to remove(), which tells the run that the
  // row's switch is off.
  EXPECT_EQ(pane_->state().removalMessage, "Removed 2 GB of cached model data. Auto-download remains off.");
  EXPECT_EQ(bytesOf(offered), 0);
}

TEST_F(ModelsPaneTest, TheSwitchSavesEachFlipAndTheSettingsFollowThePublishedOnes) {
  const auto offered = offeredEntries(1).front();
  pane_->appeared({}, 0);
  settle();
  pane_->setAutoDownload(offered.id, false);
  settle();
  pane_->setAutoDownload(offered.id, true);
  settle();
  // Each flip is saved by itself, and the second starts from the first's result even though
  // follow() never handed the settings back: the pane updates its own copy at once.
  ASSERT_EQ(saved_.size(), 2u);
  EXPECT_EQ(saved_[0].disabledModelIDs, std::set<std::string>{offered.id});
  EXPECT_TRUE(saved_[1].disabledModelIDs.empty());

  RoutineConfig elsewhere;
  elsewhere.modelStorageBudgetGB = 100;
  // Settings published elsewhere replace the pane's copy, and the two jobs passed along are enough
  // to block removals without any download running.
  pane_->follow(elsewhere, 2);
  settle();
  EXPECT_EQ(pane_->state().config.modelStorageBudgetGB, 100);
  EXPECT_TRUE(pane_->state().removalsBlocked()) << "jobs are running";
}

TEST_F(ModelsPaneTest, ADownloadOfAModelNotOfferedFailsInTheRow) {
  pane_->appeared({}, 0);
  settle();
  pane_->download("whisper-tiny");
  settle();
  const auto state = pane_->state();
  EXPECT_EQ(state.rowErrors.at("whisper-tiny"), "Couldn't download: This model is not currently offered.");
  // A refused download must leave no progress entry behind, or the row would keep showing a bar
  // and hide its buttons.
  EXPECT_TRUE(state.downloadProgress.empty());
}

}  // namespace models_pane_test
}  // namespace tolvane
