// The models page offscreen over the real view model, with the coordinator's
// signed model manifest and its model hub on 127.0.0.1: small models in the
// real snapshot layout are downloaded from the page into the verified store,
// one is interrupted half-way as quitting does and downloaded again after a
// new start, one is removed (its bytes measured on disk), and the
// coordinator's prefetch fetches a model the manifest adds once its
// auto-download switch is on. Captures go to the build folder.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollArea>

#include <fstream>

#include "app/Models/disk_space.h"
#include "app/Models/generated_offering_policy.h"
#include "app/Models/mlx_weights_downloader.h"
#include "app/Models/model_cache_notice.h"
#include "app/Models/model_manager_test_support.h"
#include "app/Models/model_prefetcher.h"
#include "app/Models/model_snapshot_stager.h"
#include "app/Models/served_catalog_refresher.h"
#include "app/Models/served_catalog_store.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/signed_manifest.h"
#include "app/Security/verified_model_store.h"
#include "app/ui/models_page.h"
#include "app/ui/page_test_support.h"
#include "platform/crypto/sha256.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/scoped_env.h"
#include "test-support/coordinator/hub_snapshot.h"
#include "test-support/coordinator/manifest_routes.h"
#include "test-support/coordinator/model_hub_routes.h"
#include "test-support/coordinator/run_sync.h"

namespace tolvane {
namespace models_page_test {

namespace fs = std::filesystem;
using json::Json;
using ui::ModelsPage;

const HostCompute kLargeHost{std::int64_t{1} << 40, 0, 128};
// Rows are judged on a roomy volume, whatever the test machine has free.
const DiskSpace::VolumeProbe kRoomyVolumes{[](const fs::path&) { return std::string("one-volume"); },
                                           [](const fs::path&) { return std::int64_t{1} << 50; }};

// A small language model in the real layout, served file by file on the hub.
struct HubModel {
  MLXCatalogEntry entry;
  testing::HubSnapshot snapshot;

  HubModel() = default;
  HubModel(MLXCatalogEntry e, std::map<std::string, std::string> files)
      : entry(e), snapshot{e.id, "mlx_llm", "MLXLLM", e.repo, e.revision, std::move(files)} {}
  ModelSnapshotDescriptor descriptor() const {
    std::vector<ModelSnapshotDescriptor::File> list;
    for (const auto& [path, content] : snapshot.files) {
      list.push_back({path, crypto::sha256Hex(content), static_cast<std::int64_t>(content.size())});
    }
    return ModelSnapshotDescriptor("MLXLLM", entry.repo, entry.revision, list, snapshot.treeSHA256());
  }
  std::int64_t bytes() const { return snapshot.totalBytes(); }
  std::string hubPath(const std::string& file) const { return snapshot.hubPath(file); }
};

std::vector<MLXCatalogEntry> offeredLanguageEntries(std::size_t count) {
  std::vector<MLXCatalogEntry> out;
  for (const auto& entry : MLXModelCatalog::availableEntries()) {
    if (entry.kind == MLXModelKind::llm && GeneratedModelResourceProfiles::profile(entry.id) != nullptr &&
        out.size() < count) {
      out.push_back(entry);
    }
  }
  return out;
}

// Every regular file below a folder, relative to it.
std::set<std::string> filesBelow(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

class ModelsPageTest : public testing::PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    http::addTestingTrustAnchor(hubServer_.caCertificatePem());
    ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(hubServer_.port()));
    fs::create_directories(ComputeServicePrivateScratch::directory());
    manifest_.signer().trustAsRouterKey();
    const auto entries = offeredLanguageEntries(3);
    ASSERT_EQ(entries.size(), 3u);
    // First: a plain small model. Second: its last file comes after half the
    // bytes. Third: published later by the manifest.
    const std::string config = R"({"model_type":"qwen3"})";
    first_ = {entries[0], {{"config.json", config}, {"model.safetensors", std::string(300'000, 'a')},
                           {"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"}}};
    second_ = {entries[1], {{"config.json", config}, {"model.safetensors", std::string(200'000, 'b')},
                            {"tokenizer.json", std::string(50'000, ' ') + "{}"},
                            {"tokenizer_config.json", "{" + std::string(250'000, ' ') + "}"}}};
    third_ = {entries[2], {{"config.json", config}, {"model.safetensors", std::string(120'000, 'c')},
                           {"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"}}};
    for (const HubModel* model : {&first_, &second_, &third_}) {
      model->snapshot.serveOn(hub_);
      // The build's pins name the real models' trees; these stand in for them.
      GeneratedOfferingPolicy::setTestingTreeSHA256(model->entry.id, model->snapshot.treeSHA256());
    }
    publish({&first_, &second_});

    SignedManifest::Config manifestConfig;
    manifestConfig.clock = exec::systemClock();
    manifestConfig.executor = io_.get_executor();
    manifestConfig.apiBase = server_.baseUrl();
    manifestConfig.refreshDelay = std::chrono::seconds(80);
    manifestConfig.retryJitter = [] { return 1.0; };
    signedManifest_ = std::make_unique<SignedManifest>(std::move(manifestConfig));
    services_ = makeServices();
  }
  void TearDown() override {
    PagesFixture::TearDown();
    for (const HubModel* model : {&first_, &second_, &third_}) {
      GeneratedOfferingPolicy::setTestingTreeSHA256(model->entry.id, std::nullopt);
    }
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  // What the app builds at every start.
  std::shared_ptr<ModelsPaneServices> makeServices() {
    auto services = std::make_shared<ModelsPaneServices>();
    services->executor = io_.get_executor();
    services->clock = exec::systemClock();
    auto& env = services->environment;
    env.manager = &manager_;
    env.gate = gate_;
    env.hubRoot = dir_ / "hub";
    env.modelRoot = [this]() -> std::optional<fs::path> { return modelRoot(); };
    env.host = kLargeHost;
    env.volumes = &kRoomyVolumes;
    env.cacheChanged = [] { ModelCacheNotice::shared().post(); };
    env.downloader = downloaderEnvironment();
    return services;
  }
  MLXWeightsDownloader::Environment downloaderEnvironment() {
    MLXWeightsDownloader::Environment env;
    env.verifiedManifestPayload = MLXWeightsDownloader::manifestReader(*signedManifest_);
    env.gate = gate_.get();
    env.hubRoot = dir_ / "hub";
    env.modelRoot = modelRoot();
    env.host = kLargeHost;
    env.limits.idleTimeout = std::chrono::seconds(30);
    env.cacheChanged = [] { ModelCacheNotice::shared().post(); };
    return env;
  }
  void publish(std::vector<const HubModel*> models) {
    Json catalogue = Json::array();
    Json rows = Json::array();
    for (const HubModel* model : models) {
      catalogue.push_back({{"id", model->entry.id}});
      rows.push_back(model->snapshot.manifestRow());
    }
    manifest_.setPayload({{"catalog_epoch", "epoch-" + std::to_string(models.size())},
                          {"mlx_catalog", catalogue},
                          {"models", rows}});
  }

  // The window on the dashboard, then on the models page with this start's services.
  void openModels() {
    start(AppRouter::Page::dashboard);
    hooks_.models = services_;
    window_->selectPage(AppRouter::Page::models);
    pump();
  }
  fs::path modelRoot() const { return dir_ / "group" / "VerifiedModels"; }
  ModelsPage& page() {
    auto* shown = dynamic_cast<ModelsPage*>(window_->pageWidget());
    EXPECT_NE(shown, nullptr);
    return *shown;
  }
  ModelsPaneState paneState() { return page().pane()->state(); }
  ui::ModelRowWidget& row(const HubModel& model) {
    auto* found = page().row(model.entry.id);
    EXPECT_NE(found, nullptr) << model.entry.id;
    return *found;
  }
  std::optional<MLXModelCache::Status> status(const HubModel& model) {
    const auto state = paneState();
    const auto found = state.statuses.find("mlx:" + model.entry.id);
    if (found == state.statuses.end()) return std::nullopt;
    return found->second;
  }

  // Runs the model's executor one handler at a time (so every state the
  // page passes through is seen) and the windows' events, until `done`.
  template <class Predicate>
  bool step(Predicate done, const std::function<void()>& each = {}, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(5));
      if (each) each();
      QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return true;
  }

  testing::TestCoordinator hubServer_{testing::ModelHubRoutes::serverOptions()};
  testing::ModelHubRoutes hub_{hubServer_};
  testing::ManifestRoutes manifest_{server_};
  testing::TempDir dir_{"models-page"};
  files::testing::ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  std::shared_ptr<ModelCacheAccess> gate_ = ModelCacheAccess::make();
  ModelManager manager_{io_.get_executor(), testing::managerOptionsIn(dir_.path(), gate_)};
  std::unique_ptr<SignedManifest> signedManifest_;
  std::shared_ptr<ModelsPaneServices> services_;
  HubModel first_, second_, third_;
};

TEST_F(ModelsPageTest, DownloadInterruptRemoveAndAutoDownloadAtTheModelHub) {
  openModels();
  ASSERT_TRUE(step([&] { return !paneState().statuses.empty(); }));
  EXPECT_EQ(page().heading()->text(), QStringLiteral("Models"));
  EXPECT_EQ(page().cachedItems()->text(), QStringLiteral("across 0 cached items"));
  EXPECT_EQ(row(first_).size()->text(), QStringLiteral("~") + ui::qtText(DiskSpace::formatFileBytes(
                                                                   ModelsPaneRules::approximateBytes(ModelCatalogItem(first_.entry)))));
  testing::capture("views", *window_, "models-page");

  // Download from the page: the bar moves to 100 %, the row turns Downloaded
  // and the snapshot in the store verifies file by file.
  std::vector<double> seen;
  const auto watch = [&](const HubModel& model) {
    return [&, id = model.entry.id] {
      const auto state = paneState();
      if (auto it = state.downloadProgress.find(id); it != state.downloadProgress.end()) {
        if (seen.empty() || seen.back() != it->second) seen.push_back(it->second);
      }
    };
  };
  row(first_).downloadButton()->click();
  ASSERT_TRUE(step([&] { return !seen.empty(); }, watch(first_)));
  EXPECT_TRUE(row(first_).progress()->isVisibleTo(&row(first_)));
  EXPECT_TRUE(row(first_).downloading()->isVisibleTo(&row(first_)));
  EXPECT_FALSE(row(first_).downloadButton()->isVisibleTo(&row(first_)));
  ASSERT_TRUE(step([&] { return status(first_) && status(first_)->isComplete && paneState().downloadProgress.empty(); },
                   watch(first_)));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_NO_THROW(VerifiedModelStore::materializeFromModelRoot(modelRoot(), first_.descriptor()));
  EXPECT_EQ(status(first_)->bytesOnDisk, first_.bytes());
  EXPECT_EQ(row(first_).badges(), (QStringList{QStringLiteral("MLX \u00B7 LLM"), QStringLiteral("DOWNLOADED")}));
  EXPECT_EQ(row(first_).size()->text(), ui::qtText(DiskSpace::formatFileBytes(first_.bytes())));
  EXPECT_TRUE(row(first_).removeButton()->isVisibleTo(&row(first_)));
  EXPECT_EQ(page().cachedItems()->text(), QStringLiteral("across 1 cached item"));
  const std::set<std::string> storeWithFirst = filesBelow(modelRoot());

  // The second stops on its last file after more than half its bytes; the
  // app quits there. Nothing of it stays in the store.
  hub_.fail(second_.hubPath("tokenizer_config.json"), {.stallAfterHead = true});
  seen.clear();
  row(second_).downloadButton()->click();
  ASSERT_TRUE(step([&] { return !seen.empty() && seen.back() >= 0.45 && hub_.hits(second_.hubPath("tokenizer_config.json")) == 1; },
                   watch(second_)));
  EXPECT_LT(seen.back(), 1.0);
  pump();
  EXPECT_GE(row(second_).progress()->value(), 450);
  EXPECT_FALSE(row(first_).removeButton()->isEnabled()) << "no removal while a download runs";
  if (auto* scroll = page().findChild<QScrollArea*>()) scroll->ensureWidgetVisible(&row(second_), 0, 120);
  pump();
  testing::capture("views", *window_, "models-page-mid-download");
  services_->downloads.cancel();
  ASSERT_TRUE(step([&] { return paneState().downloadProgress.empty(); }));
  EXPECT_EQ(paneState().rowErrors.at(second_.entry.id), "Couldn't download: The operation was cancelled.");
  EXPECT_EQ(filesBelow(modelRoot()), storeWithFirst) << "nothing of the interrupted download is left";
  EXPECT_EQ(status(second_)->bytesOnDisk, 0);
  EXPECT_TRUE(row(second_).downloadButton()->isVisibleTo(&row(second_)));

  // The next start: nothing to reap, and the download runs again from the start.
  EXPECT_EQ(ModelSnapshotStager::reapAbandonedStagingAtStart(modelRoot()), 0u);
  services_ = makeServices();
  hooks_.models = services_;
  window_->selectPage(AppRouter::Page::jobs);
  pump();
  window_->selectPage(AppRouter::Page::models);
  ASSERT_TRUE(step([&] { return status(second_).has_value(); }));
  EXPECT_TRUE(paneState().rowErrors.empty()) << "a new page starts afresh";
  row(second_).downloadButton()->click();
  ASSERT_TRUE(step([&] { return status(second_) && status(second_)->isComplete && paneState().downloadProgress.empty(); }))
      << (paneState().rowErrors.count(second_.entry.id) ? paneState().rowErrors.at(second_.entry.id) : "no error") << " "
      << paneState().downloadProgress.size();
  EXPECT_NO_THROW(VerifiedModelStore::materializeFromModelRoot(modelRoot(), second_.descriptor()));

  // Removing the first while a job holds the models is refused and keeps its files.
  const std::int64_t storeBefore = DiskSpace::directorySize(modelRoot());
  {
    const auto job = gate_->beginUse();
    row(first_).removeButton()->click();
    ASSERT_TRUE(step([&] { return paneState().rowErrors.count(first_.entry.id) != 0; }));
  }
  EXPECT_EQ(row(first_).error()->text(), ui::qtText(ModelCacheAccess::AccessError().what()));
  EXPECT_EQ(DiskSpace::directorySize(modelRoot()), storeBefore);
  // Then removed: the bytes it held come back, measured on disk.
  row(first_).removeButton()->click();
  ASSERT_TRUE(step([&] { return status(first_) && status(first_)->bytesOnDisk == 0; }));
  const std::int64_t storeAfter = DiskSpace::directorySize(modelRoot());
  EXPECT_EQ(storeBefore - storeAfter, first_.bytes());
  EXPECT_EQ(page().removalMessage()->text(),
            ui::qtText("Removed " + DiskSpace::formatFileBytes(first_.bytes()) +
                       " of cached model data. Auto-download remains on."));
  EXPECT_EQ(page().total()->text(), ui::qtText(DiskSpace::formatFileBytes(second_.bytes())));
  EXPECT_FALSE(row(first_).error()->isVisibleTo(&row(first_)));
  testing::capture("views", *window_, "models-page-after-removal");

  // Auto-download: the owner turns the third model's switch off, the manifest
  // adds the model and the coordinator asks for it: declined. Switched on, the
  // same request fetches it and the page shows it downloaded.
  ServedCatalogStore served;
  ModelAutoDownloadPolicy policy;
  ModelPrefetcher::Options options;
  options.clock = exec::systemClock();
  options.servedCatalog = &served;
  options.autoDownload = &policy;
  options.download = [this](MLXCatalogEntry entry) -> asio::awaitable<bool> {
    try {
      co_await MLXWeightsDownloader::preDownload(exec::TaskContext(), std::move(entry), {}, downloaderEnvironment());
    } catch (const std::exception&) {
      co_return false;
    }
    co_return true;
  };
  auto prefetcher = std::make_shared<ModelPrefetcher>(io_.get_executor(), std::move(options));
  const auto ask = [&] {
    std::optional<ModelPrefetchDecision> decision;
    asio::co_spawn(io_, prefetcher->request(third_.entry.id, true),
                   [&](std::exception_ptr, ModelPrefetchDecision answer) { decision = answer; });
    EXPECT_TRUE(step([&] { return decision.has_value(); }));
    return decision.value_or(ModelPrefetchDecision::notEligible);
  };
  row(third_).autoDownload()->click();
  pump();
  EXPECT_EQ(disabledModels_, std::set<std::string>{third_.entry.id});
  policy.replaceDisabledIDs(disabledModels_);  // what the app's settings hook does
  EXPECT_EQ(ask(), ModelPrefetchDecision::notEligible) << "not in the manifest yet";
  publish({&first_, &second_, &third_});
  std::optional<ServedCatalogRefresher::Result> applied;
  ServedCatalogRefresher refresher(*signedManifest_, served, {});
  asio::co_spawn(io_, refresher.refresh(), [&](std::exception_ptr, ServedCatalogRefresher::Result result) {
    applied = std::move(result);
  });
  ASSERT_TRUE(step([&] { return applied.has_value(); }));
  EXPECT_EQ(served.verified(ServedCatalogStore::Family::mlxLLM).count(third_.entry.id), 1u);
  EXPECT_EQ(ask(), ModelPrefetchDecision::autoDownloadDisabled);
  row(third_).autoDownload()->click();
  pump();
  EXPECT_TRUE(disabledModels_.empty());
  policy.replaceDisabledIDs(disabledModels_);
  EXPECT_EQ(ask(), ModelPrefetchDecision::start);
  ASSERT_TRUE(step([&] { return status(third_) && status(third_)->isComplete; }));
  EXPECT_NO_THROW(VerifiedModelStore::materializeFromModelRoot(modelRoot(), third_.descriptor()));
  EXPECT_EQ(row(third_).badges(), (QStringList{QStringLiteral("MLX \u00B7 LLM"), QStringLiteral("DOWNLOADED")}));
  testing::capture("views", *window_, "models-page-auto-downloaded");
}

// With the build's own pins (their digests name the real models' trees, not
// these small stand-ins): a job stages a model under the digest its signed
// descriptor names; the page finds it there, shows it downloaded and frees
// it. A download the page started shows its progress again when the owner
// leaves the page and comes back.
TEST_F(ModelsPageTest, AModelAJobDownloadedIsShownAndFreeable) {
  for (const HubModel* model : {&first_, &second_, &third_}) {
    GeneratedOfferingPolicy::setTestingTreeSHA256(model->entry.id, std::nullopt);
  }
  const auto* pin = GeneratedOfferingPolicy::snapshotPin(first_.entry.id);
  ASSERT_NE(pin, nullptr);
  ASSERT_NE(pin->treeSHA256, first_.snapshot.treeSHA256()) << "the shipped pin, not the stand-in's digest";

  // What a job's runner does: the signed descriptor staged into the store.
  const ModelSnapshotDescriptor job = first_.descriptor();
  ModelSnapshotStager::StageOptions options;
  options.host = kLargeHost;
  const fs::path staged = testing::runSync(ModelSnapshotStager::stage(
      exec::TaskContext(), job, VerifiedModelStore::hostSnapshotDestination(modelRoot(), "MLXLLM", job.treeSHA256),
      options));

  openModels();
  ASSERT_TRUE(step([&] { return status(first_) && status(first_)->isComplete; }));
  EXPECT_EQ(status(first_)->bytesOnDisk, first_.bytes());
  EXPECT_EQ(row(first_).badges(), (QStringList{QStringLiteral("MLX \u00B7 LLM"), QStringLiteral("DOWNLOADED")}));
  EXPECT_EQ(row(first_).size()->text(), ui::qtText(DiskSpace::formatFileBytes(first_.bytes())));
  EXPECT_EQ(page().cachedItems()->text(), QStringLiteral("across 1 cached item"));
  EXPECT_EQ(page().total()->text(), ui::qtText(DiskSpace::formatFileBytes(first_.bytes())));
  EXPECT_FALSE(row(first_).downloadButton()->isVisibleTo(&row(first_)));
  if (auto* scroll = page().findChild<QScrollArea*>()) scroll->ensureWidgetVisible(&row(first_), 0, 120);
  pump();
  testing::capture("views", *window_, "models-page-job-downloaded");

  row(first_).removeButton()->click();
  ASSERT_TRUE(step([&] { return status(first_) && status(first_)->bytesOnDisk == 0; }));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(filesBelow(modelRoot() / "snapshots" / "MLXLLM"), std::set<std::string>{}) << "nor its record";
  EXPECT_EQ(page().removalMessage()->text(),
            ui::qtText("Removed " + DiskSpace::formatFileBytes(first_.bytes()) +
                       " of cached model data. Auto-download remains on."));
  EXPECT_TRUE(row(first_).downloadButton()->isVisibleTo(&row(first_)));

  // A download from the page stops on its last file; the owner goes to the
  // jobs page and back: the new page shows the same download's bar.
  hub_.fail(second_.hubPath("tokenizer_config.json"), {.stallAfterHead = true});
  row(second_).downloadButton()->click();
  ASSERT_TRUE(step([&] {
    const auto progress = paneState().downloadProgress;
    return progress.count(second_.entry.id) != 0 && progress.at(second_.entry.id) >= 0.45 &&
           hub_.hits(second_.hubPath("tokenizer_config.json")) == 1;
  }));
  const double before = paneState().downloadProgress.at(second_.entry.id);
  window_->selectPage(AppRouter::Page::jobs);
  pump();
  window_->selectPage(AppRouter::Page::models);
  ASSERT_TRUE(step([&] { return status(second_).has_value() && paneState().downloadProgress.count(second_.entry.id) != 0; }));
  pump();
  EXPECT_EQ(paneState().downloadProgress.at(second_.entry.id), before);
  EXPECT_TRUE(row(second_).progress()->isVisibleTo(&row(second_)));
  EXPECT_TRUE(row(second_).downloading()->isVisibleTo(&row(second_)));
  EXPECT_FALSE(row(second_).downloadButton()->isVisibleTo(&row(second_)));
  EXPECT_GE(row(second_).progress()->value(), 450);
  // The reopened page starts no second download of it.
  EXPECT_FALSE(manager_.beginDownload(second_.entry.id));
  if (auto* scroll = page().findChild<QScrollArea*>()) scroll->ensureWidgetVisible(&row(second_), 0, 120);
  pump();
  testing::capture("views", *window_, "models-page-download-reopened");
  services_->downloads.cancel();
  ASSERT_TRUE(step([&] { return paneState().downloadProgress.empty() && manager_.downloads().empty(); }));
  EXPECT_EQ(status(second_)->bytesOnDisk, 0);
}

TEST_F(ModelsPageTest, FiltersSearchAndTheBudget) {
  openModels();
  ASSERT_TRUE(step([&] { return !paneState().statuses.empty(); }));
  const auto offered = page().pane()->items();
  EXPECT_EQ(page().listedIds().size(), offered.size());
  EXPECT_EQ(page().filterButton(ModelsFilter::languages), nullptr) << "no translation offered in this build";
  page().searchField()->setText(QStringLiteral("   "));
  pump();
  EXPECT_EQ(page().listedIds().size(), offered.size());
  page().searchField()->setText(QStringLiteral("no such model"));
  pump();
  EXPECT_TRUE(page().listedIds().empty());
  EXPECT_TRUE(page().emptyState()->isVisibleTo(&page()));
  page().searchField()->clear();
  page().filterButton(ModelsFilter::downloaded)->click();
  pump();
  EXPECT_TRUE(page().listedIds().empty());

  // The budget picker saves the run settings; the caption follows them.
  EXPECT_EQ(page().budgetCaption()->text(), QStringLiteral("Unlimited \u2014 models are never removed automatically."));
  page().budgetPicker()->setCurrentIndex(1);
  Q_EMIT page().budgetPicker()->activated(1);
  pump();
  EXPECT_EQ(model_->state().routineConfig.modelStorageBudgetGB, 50);
  EXPECT_EQ(page().budgetCaption()->text(),
            QStringLiteral("Soft cap only. Nothing is deleted on its own; use \"Free up space\" below when you're over it."));
  EXPECT_FALSE(page().freeUpSpaceButton()->isVisibleTo(&page()));
  testing::capture("views", *window_, "models-page-budget");
}

// At the window's smallest size the search field keeps room for its
// placeholder, every filter stays whole inside the page, and typing filters.
TEST_F(ModelsPageTest, TheSearchAndFiltersFitTheWindowsSmallestSize) {
  openModels();
  ASSERT_TRUE(step([&] { return !paneState().statuses.empty(); }));
  for (const QSize size : {QSize(800, 600), QSize(1040, 720)}) {
    SCOPED_TRACE(size.width());
    window_->resize(size);
    pump();
    QLineEdit* search = page().searchField();
    ASSERT_TRUE(search->isVisibleTo(window_.get()));
    EXPECT_GE(search->width(), search->fontMetrics().horizontalAdvance(search->placeholderText()) + 8)
        << "the placeholder is clipped";
    const QRect pageArea = page().rect();
    for (const auto* segment : page().findChildren<QPushButton*>()) {
      if (!segment->objectName().startsWith(QStringLiteral("filter-"))) continue;
      SCOPED_TRACE(segment->objectName().toStdString());
      const QRect placed(segment->mapTo(&page(), QPoint(0, 0)), segment->size());
      EXPECT_TRUE(pageArea.contains(placed)) << "the filter leaves the page";
      EXPECT_GE(segment->width(), segment->sizeHint().width()) << "the filter's label is clipped";
    }
    testing::capture("views", *window_, "models-page-" + std::to_string(size.width()) + "x" + std::to_string(size.height()));
  }
  const std::size_t offered = page().listedIds().size();
  window_->resize(800, 600);
  page().searchField()->setText(ui::qtText(ModelsPaneRules::displayName(ModelCatalogItem(first_.entry))));
  pump();
  const auto listed = page().listedIds();
  EXPECT_NE(std::find(listed.begin(), listed.end(), first_.entry.id), listed.end());
  EXPECT_LT(listed.size(), offered);
}

}  // namespace models_page_test
}  // namespace tolvane
