/*
 * Backs a settings page that lists machine-learning models with their disk use, and lets the user
 * download them, remove them, cap their storage and switch automatic downloads. Pure functions
 * turn a ModelsPaneState and a catalog item into view structs, while ModelsPane owns that state
 * and does the slow work in coroutines on its strand. Changes to the state pass through update(),
 * which edits it under mutex_ and then calls changed_, so the page can take a fresh copy with
 * state() and rebuild its views. Coroutines interleave at each co_await, so a check and the change
 * that relies on it sit together with no suspension between them.
 */
#include "app/ui/models_pane.h"

#include <algorithm>
#include <stdexcept>

#include "app/Models/disk_space.h"
#include "app/Models/model_cache_notice.h"
#include "platform/log/logger.h"
#include "platform/unicode/unicode.h"

namespace tolvane {

namespace {

// Decimal gigabyte, not 2^30. Catalog weights and the storage budget are both scaled by it, so
// estimates and the cap stay in the same unit.
constexpr std::int64_t kGigabyte = 1'000'000'000;

const log::Logger& paneLog() {
  static const log::Logger instance("io.tolvane.desktop", "ModelsPane");
  return instance;
}

// Display name and rough download size for a model that has no MLX catalog entry. The size is an
// estimate shown until real bytes are found on disk.
struct ManagedText {
  ManagedModel model;
  const char* name;
  std::int64_t bytes;
};
// The last name is split into two literals because a hex escape takes every hex digit after it;
// joined up, the 4 would become part of the \x97 escape.
constexpr ManagedText kManaged[] = {
    {ManagedModel::whisperTiny, "Whisper Tiny", 73'000'000},
    {ManagedModel::whisperBase, "Whisper Base", 142'000'000},
    {ManagedModel::whisperLargeV3Turbo, "Whisper Large v3 Turbo", 626'000'000},
    {ManagedModel::embeddingGemma300M, "Embedding Gemma 300M", 300'000'000},
    {ManagedModel::sdxlBase, "Stable Diffusion XL", 5'000'000'000},
    {ManagedModel::sdxlTurbo, "SDXL Turbo", 3'000'000'000},
    {ManagedModel::sdTurbo, "SD Turbo", 1'500'000'000},
    {ManagedModel::realEsrganX4, "Real-ESRGAN \xC3\x97" "4", 34'000'000},
};

// Linear search over a handful of rows. A model without a row gets the first one, so a new
// ManagedModel value needs its own row here or it shows up as Whisper Tiny.
const ManagedText& managedText(ManagedModel model) {
  for (const auto& text : kManaged) {
    if (text.model == model) return text;
  }
  return kManaged[0];
}

// Null means the item is a managed model rather than an MLX one. The rest of the code uses this
// test to tell the two kinds apart.
const MLXCatalogEntry* entryOf(const ModelCatalogItem& item) { return std::get_if<MLXCatalogEntry>(&item.row()); }

bool isHorizontalSpace(char c) { return c == ' ' || c == '\t'; }

std::string trimmedHorizontal(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isHorizontalSpace(text[begin])) ++begin;
  while (end > begin && isHorizontalSpace(text[end - 1])) --end;
  // U+00A0 and the other wide spaces count too.
  std::string trimmed = text.substr(begin, end - begin);
  for (const std::string_view space : {"\xC2\xA0", "\xE2\x80\x80", "\xE2\x80\x83", "\xE3\x80\x80"}) {
    while (trimmed.starts_with(space)) trimmed.erase(0, space.size());
    while (trimmed.ends_with(space)) trimmed.erase(trimmed.size() - space.size());
  }
  return trimmed;
}

// The pointer refers into the given map, so it lasts no longer than that map's entry. Null means
// no status has been recorded, which callers treat like zero bytes on disk.
const MLXModelCache::Status* statusOf(const ModelCatalogItem& item, const ModelStatuses& statuses) {
  const auto found = statuses.find(item.cacheIdentity());
  return found == statuses.end() ? nullptr : &found->second;
}

std::string removedText(std::int64_t freed) {
  return "Removed " + DiskSpace::formatFileBytes(freed) + " of cached model data.";
}

}  // namespace

std::string_view label(ModelsFilter filter) noexcept {
  switch (filter) {
    case ModelsFilter::all: return "All";
    case ModelsFilter::downloaded: return "Downloaded";
    case ModelsFilter::coreML: return "Core ML";
    case ModelsFilter::mlxLLM: return "MLX LLM";
    case ModelsFilter::mlxVLM: return "MLX VLM";
    case ModelsFilter::languages: return "Languages";
  }
  // Reached only if the value is outside the enumerators, for example after a cast from an
  // integer.
  return "All";
}

namespace ModelsPaneRules {

std::string displayName(const ModelCatalogItem& item) {
  if (const auto* entry = entryOf(item)) return entry->id;
  return managedText(std::get<ManagedModel>(item.row())).name;
}

std::string familyLabel(const ModelCatalogItem& item) {
  const auto* entry = entryOf(item);
  if (entry == nullptr) return "Core ML";
  switch (entry->kind) {
    case MLXModelKind::llm: return "MLX \xC2\xB7 LLM";
    case MLXModelKind::vlm: return "MLX \xC2\xB7 VLM";
    case MLXModelKind::embedding: return "MLX \xC2\xB7 Embeddings";
    case MLXModelKind::rerank: return "MLX \xC2\xB7 Rerank";
  }
  return "MLX";
}

// For an MLX entry the size comes from its weight figure: 4.5 becomes 4,500,000,000 bytes, with
// any fraction of a byte cut off. Managed models use the figure in kManaged.
std::int64_t approximateBytes(const ModelCatalogItem& item) {
  if (const auto* entry = entryOf(item)) return static_cast<std::int64_t>(entry->weightsGB * static_cast<double>(kGigabyte));
  return managedText(std::get<ManagedModel>(item.row())).bytes;
}

// The order of the pushes is the order of the returned filters. The first two are there even for
// an empty catalog, and the kind filters appear only when some item would match. Embedding and
// rerank models have no filter of their own and are found under the first two.
std::vector<ModelsFilter> availableFilters(const std::vector<ModelCatalogItem>& items,
                                           const GeneratedOfferingPolicy::IdSet& offeredWorkloads) {
  const auto any = [&](auto&& predicate) { return std::any_of(items.begin(), items.end(), predicate); };
  const auto ofKind = [](MLXModelKind kind) {
    return [kind](const ModelCatalogItem& item) {
      const auto* entry = entryOf(item);
      return entry != nullptr && entry->kind == kind;
    };
  };
  std::vector<ModelsFilter> filters{ModelsFilter::all, ModelsFilter::downloaded};
  if (any([](const ModelCatalogItem& item) { return entryOf(item) == nullptr; })) filters.push_back(ModelsFilter::coreML);
  if (any(ofKind(MLXModelKind::llm))) filters.push_back(ModelsFilter::mlxLLM);
  if (any(ofKind(MLXModelKind::vlm))) filters.push_back(ModelsFilter::mlxVLM);
  // Depends on the offered workloads rather than on the items, because no catalog item belongs to
  // this filter.
  if (offeredWorkloads.count("apple_translate") != 0) filters.push_back(ModelsFilter::languages);
  return filters;
}

// Applies the filter, then the search, then orders by estimated size, smallest first. A query has
// to occur in either the name or the family label, ignoring case, so "vlm" finds models whose id
// doesn't contain it.
std::vector<ModelCatalogItem> filteredItems(const std::vector<ModelCatalogItem>& items, ModelsFilter filter,
                                            const std::string& query, const ModelStatuses& statuses) {
  const auto admitted = [&](const ModelCatalogItem& item) {
    const auto* entry = entryOf(item);
    switch (filter) {
      case ModelsFilter::all: return true;
      case ModelsFilter::downloaded: {
        const auto* status = statusOf(item, statuses);
        // Partly downloaded models count as downloaded here, since any bytes on disk are enough.
        return status != nullptr && status->bytesOnDisk > 0;
      }
      case ModelsFilter::coreML: return entry == nullptr;
      case ModelsFilter::mlxLLM: return entry != nullptr && entry->kind == MLXModelKind::llm;
      case ModelsFilter::mlxVLM: return entry != nullptr && entry->kind == MLXModelKind::vlm;
      // Yields an empty list on purpose: languages are not catalog items, so nothing here can
      // match.
      case ModelsFilter::languages: return false;
    }
    return false;
  };
  std::vector<ModelCatalogItem> kept;
  // The trimmed text only decides whether to search; the needle keeps its spaces.
  const bool searching = !trimmedHorizontal(query).empty();
  const std::string needle = searching ? unicode::toLower(query) : std::string();
  for (const auto& item : items) {
    if (!admitted(item)) continue;
    if (searching && unicode::toLower(displayName(item)).find(needle) == std::string::npos &&
        unicode::toLower(familyLabel(item)).find(needle) == std::string::npos) {
      continue;
    }
    kept.push_back(item);
  }
  // Sorts by the estimate, not by bytes on disk, so rows don't move while a model downloads. Equal
  // estimates keep their catalog order because the sort is stable.
  std::stable_sort(kept.begin(), kept.end(), [](const ModelCatalogItem& a, const ModelCatalogItem& b) {
    return approximateBytes(a) < approximateBytes(b);
  });
  return kept;
}

// A managed model counts as unavailable whatever the policy says; an MLX model does when its id is
// not among the offered ones. find() and the cache clean-up both rest on this.
bool isUnavailable(const ModelCatalogItem& item) {
  const auto* entry = entryOf(item);
  return entry == nullptr || GeneratedOfferingPolicy::offeredModelIDs().count(entry->id) == 0;
}

}  // namespace ModelsPaneRules

// The map is keyed by cache identity, so catalog items that share one are counted once.
std::int64_t ModelsPaneState::totalBytesOnDisk() const {
  std::int64_t total = 0;
  for (const auto& [identity, status] : statuses) total += status.bytesOnDisk;
  return total;
}

int ModelsPaneState::downloadedCount() const {
  return static_cast<int>(std::count_if(statuses.begin(), statuses.end(),
                                        [](const auto& entry) { return entry.second.bytesOnDisk > 0; }));
}

// Without a budget this is false. The comparison is strict: with a budget of 50, exactly
// 50,000,000,000 bytes is still within it and one byte more is over.
bool ModelsPaneState::overBudget() const {
  return config.modelStorageBudgetGB && *config.modelStorageBudgetGB * kGigabyte < totalBytesOnDisk();
}

std::int64_t ModelsPaneState::unavailableCacheBytes(const std::vector<ModelCatalogItem>& cacheItems) const {
  std::int64_t total = 0;
  for (const auto& item : cacheItems) {
    if (!ModelsPaneRules::isUnavailable(item)) continue;
    if (const auto* status = statusOf(item, statuses)) total += status->bytesOnDisk;
  }
  return total;
}

// Removal waits while a clean-up runs, tasks are active or some model is downloading. The views
// use it to disable buttons, and the bulk removals check it again when they start, as the state
// may have changed since the click.
bool ModelsPaneState::removalsBlocked() const {
  return freeingUpSpace || activeTasks > 0 || !downloadProgress.empty();
}

// Zero stands for no budget. summaryView() maps an unset budget to 0 and setBudget() maps 0 back
// to unset, so the three have to agree.
const std::vector<BudgetChoice>& budgetChoices() {
  static const std::vector<BudgetChoice> choices{
      {"Unlimited", 0}, {"50 GB", 50}, {"100 GB", 100}, {"250 GB", 250}, {"500 GB", 500}};
  return choices;
}

ModelsSummaryView summaryView(const ModelsPaneState& state, const std::vector<ModelCatalogItem>& cacheItems) {
  ModelsSummaryView view;
  view.total = DiskSpace::formatFileBytes(state.totalBytesOnDisk());
  const int count = state.downloadedCount();
  // Only a count of one drops the plural: 0 gives "across 0 cached items" and 1 gives "across 1
  // cached item".
  view.cachedItems = "across " + std::to_string(count) + " cached item" + (count == 1 ? "" : "s");
  view.overBudget = state.overBudget();
  if (const std::int64_t unavailable = state.unavailableCacheBytes(cacheItems); unavailable >= 1) {
    view.unavailableText =
        DiskSpace::formatFileBytes(unavailable) + " is cached for models that are not currently offered.";
  }
  view.removalMessage = state.removalMessage;
  view.budgetCaption = state.config.modelStorageBudgetGB
                           ? "Soft cap only. Nothing is deleted on its own; use \"Free up space\" below when "
                             "you're over it."
                           : "Unlimited \xE2\x80\x94 models are never removed automatically.";
  view.budgetSelection = static_cast<int>(state.config.modelStorageBudgetGB.value_or(0));
  view.showFreeUpSpace = view.overBudget;
  view.freeUpSpaceTitle = state.freeingUpSpace ? "Freeing up space\xE2\x80\xA6" : "Free up space";
  view.removalButtonsEnabled = !state.removalsBlocked();
  return view;
}

// Tells the block-reason check whether free space matters. A complete model needs no more room,
// and one already downloading has passed this point, so both skip it.
bool rowChecksStorage(const ModelCatalogItem& item, const ModelsPaneState& state) {
  const auto* status = statusOf(item, state.statuses);
  const bool complete = status != nullptr && status->isComplete;
  return !complete && state.downloadProgress.count(item.id()) == 0;
}

// Builds a row from one snapshot of the state. The block reason is passed in because working it
// out needs the pane's environment, which this function doesn't have.
ModelRowView rowView(const ModelCatalogItem& item, const ModelsPaneState& state,
                     const std::optional<std::string>& blockReason) {
  ModelRowView row;
  const auto* status = statusOf(item, state.statuses);
  const bool complete = status != nullptr && status->isComplete;
  const std::int64_t bytes = status != nullptr ? status->bytesOnDisk : 0;
  row.id = item.id();
  row.title = ModelsPaneRules::displayName(item);
  row.family = ModelsPaneRules::familyLabel(item);
  // Completeness is tested before size, so a status marked complete shows as downloaded whatever
  // its byte count. Bytes without completeness mean a partial download.
  row.state = complete ? ModelRowView::State::downloaded
                       : (bytes > 0 ? ModelRowView::State::partial : ModelRowView::State::none);
  row.blockReason = blockReason;
  // The tilde marks an estimate. Once at least one byte is on disk the real size replaces it, even
  // for a partial download.
  row.sizeLine = bytes < 1 ? "~" + DiskSpace::formatFileBytes(ModelsPaneRules::approximateBytes(item))
                           : DiskSpace::formatFileBytes(bytes);
  row.resourceSummary = item.resourceSummary();
  if (const auto progress = state.downloadProgress.find(row.id); progress != state.downloadProgress.end()) {
    row.progress = progress->second;
  }
  if (const auto error = state.rowErrors.find(row.id); error != state.rowErrors.end()) row.error = error->second;
  // A partial model keeps its Download button and also gets Remove, so it can be finished or
  // discarded. While progress is shown, both are hidden.
  row.showDownload = !row.progress && !complete;
  row.downloadEnabled = !blockReason;
  row.showRemove = status != nullptr && !row.progress && bytes > 0;
  row.removeEnabled = !state.removalsBlocked();
  // The config stores the models that are switched off, so an id it doesn't mention counts as on.
  row.autoDownloadOn = state.config.disabledModelIDs.count(row.id) == 0;
  // A blocked model can be switched off, never on.
  row.switchEnabled = !(blockReason && !row.autoDownloadOn);
  row.switchName = "Auto-download " + row.title;
  if (blockReason) {
    row.switchHint = *blockReason;
  } else {
    row.switchHint = row.autoDownloadOn
                         ? "On \xE2\x80\x94 a job needing this model will download it automatically"
                         : "Off \xE2\x80\x94 a job needing this model will be declined instead of downloading it";
  }
  return row;
}

std::shared_ptr<ModelsPane> ModelsPane::make(std::shared_ptr<ModelsPaneServices> services,
                                             std::function<void()> changed, std::function<void(RoutineConfig)> save) {
  std::shared_ptr<ModelsPane> pane(new ModelsPane(std::move(services), std::move(changed), std::move(save)));
  // Observers are registered here and not in the constructor because a weak_ptr needs the owning
  // shared_ptr to exist first. They hold the pane weakly so that a subscription doesn't keep it
  // alive.
  pane->notice_ = ModelCacheNotice::shared().observe([weak = std::weak_ptr<ModelsPane>(pane)] {
    if (auto held = weak.lock()) held->refresh();
  });
  if (ModelManager* manager = pane->services_->environment.manager) {
    pane->downloadsNotice_ = manager->observeDownloads([weak = std::weak_ptr<ModelsPane>(pane)] {
      auto held = weak.lock();
      if (!held) return;
      // Hops to the strand before touching the state, and captures the weak pointer again so that
      // a queued notice doesn't prolong the pane's life.
      asio::post(held->strand(), [weak] {
        if (auto pane = weak.lock()) pane->followDownloads();
      });
    });
  }
  return pane;
}

// The base class reads services before the parameter is moved into services_. Bases are
// initialised before members, so this order holds.
ModelsPane::ModelsPane(std::shared_ptr<ModelsPaneServices> services, std::function<void()> changed,
                       std::function<void(RoutineConfig)> save)
    : exec::Actor(services->executor),
      services_(std::move(services)),
      changed_(std::move(changed)),
      save_(std::move(save)),
      items_(ModelCatalogItem::all()),
      cacheItems_(ModelCatalogItem::cacheInspectable()) {
  if (!services_->clock) throw std::invalid_argument("the models pane needs a clock");
}

// Returns a copy taken under the lock, so the caller can read it at leisure while the strand goes
// on changing the original.
ModelsPaneState ModelsPane::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::string> ModelsPane::blockReason(const ModelCatalogItem& item, const ModelsPaneState& state) const {
  return item.downloadBlockReason(rowChecksStorage(item, state), services_->environment);
}

// Two items can carry the same id, so the first pass prefers one that is offered and the second
// accepts any match. The pointer refers into cacheItems_ and is null for an unknown id.
const ModelCatalogItem* ModelsPane::find(const std::string& id) const {
  for (const auto& item : cacheItems_) {
    if (item.id() == id && !ModelsPaneRules::isUnavailable(item)) return &item;
  }
  for (const auto& item : cacheItems_) {
    if (item.id() == id) return &item;
  }
  return nullptr;
}

// The change runs with mutex_ held, so it should be short and should not call state() or update().
// The callback runs after the lock is released, which lets it call state() in turn. It fires even
// if nothing really changed, so callers that care compare first.
void ModelsPane::update(const std::function<void(ModelsPaneState&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(state_);
  }
  if (changed_) changed_();
}

void ModelsPane::spawn(std::function<asio::awaitable<void>(std::shared_ptr<ModelsPane>)> task) {
  // The task holds the pane: closing the page neither cancels nor waits for it.
  // The coroutine reads its lambda's captures, so the lambda lives until it ends.
  auto self = shared_from_this();
  auto held = std::make_shared<std::function<asio::awaitable<void>(std::shared_ptr<ModelsPane>)>>(std::move(task));
  asio::post(strand(), [self, held] {
    asio::co_spawn(self->strand(), (*held)(self), [held](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        paneLog().error("a models page task failed: {}", error.what());
      }
    });
  });
}

// Replaces the whole progress map with the manager's, so downloads started from other pages show
// up here too. The comparison avoids a needless redraw, and its lock is released first because
// update() takes it again.
void ModelsPane::followDownloads() {
  const ModelManager* manager = services_->environment.manager;
  if (manager == nullptr) return;
  auto downloads = manager->downloads();
  {
    std::lock_guard lock(mutex_);
    if (state_.downloadProgress == downloads) return;
  }
  update([&](ModelsPaneState& state) { state.downloadProgress = std::move(downloads); });
}

// The config and running downloads are published first, so the page has something to show while
// refreshAll() is still reading the disk.
void ModelsPane::appeared(RoutineConfig config, std::size_t activeTasks) {
  spawn([config = std::move(config), activeTasks](std::shared_ptr<ModelsPane> self) -> asio::awaitable<void> {
    self->update([&](ModelsPaneState& state) {
      state.config = config;
      state.activeTasks = activeTasks;
    });
    self->followDownloads();
    co_await self->refreshAll();
  });
}

// Compares before updating, so repeated calls with the same values cause no redraw. Nothing here
// suspends, so a plain post is enough and no coroutine is needed.
void ModelsPane::follow(RoutineConfig config, std::size_t activeTasks) {
  auto self = shared_from_this();
  asio::post(strand(), [self, config = std::move(config), activeTasks] {
    bool differs = false;
    {
      std::lock_guard lock(self->mutex_);
      differs = !(self->state_.config == config) || self->state_.activeTasks != activeTasks;
    }
    if (!differs) return;
    self->update([&](ModelsPaneState& state) {
      if (!(state.config == config)) state.config = config;
      state.activeTasks = activeTasks;
    });
  });
}

void ModelsPane::refresh() {
  spawn([](std::shared_ptr<ModelsPane> self) { return self->refreshAll(); });
}

// Collects the statuses in a local map and swaps them in with one update, so readers see the old
// set or the new one and not a half-filled mix.
asio::awaitable<void> ModelsPane::refreshAll() {
  ModelStatuses statuses;
  for (const auto& item : cacheItems_) {
    // Managed models are not asked for their status when there is no manager; an empty status
    // stands in, so the row shows as not downloaded.
    if (entryOf(item) == nullptr && services_->environment.manager == nullptr) {
      statuses[item.cacheIdentity()] = {};
      continue;
    }
    statuses[item.cacheIdentity()] = co_await item.diskStatus(services_->environment);
  }
  update([&](ModelsPaneState& state) { state.statuses = std::move(statuses); });
}

// Takes the item by value because a coroutine can outlive a reference to its caller's argument.
// With no manager, a managed model's stored status is left as it is.
asio::awaitable<void> ModelsPane::refreshOne(ModelCatalogItem item) {
  if (entryOf(item) == nullptr && services_->environment.manager == nullptr) co_return;
  const auto status = co_await item.diskStatus(services_->environment);
  update([&](ModelsPaneState& state) { state.statuses[item.cacheIdentity()] = status; });
}

// An unknown id, a download already shown here and a refusal from the manager each end the task
// quietly, before any state has changed.
void ModelsPane::download(std::string id) {
  spawn([id = std::move(id)](std::shared_ptr<ModelsPane> self) -> asio::awaitable<void> {
    const ModelCatalogItem* item = self->find(id);
    if (item == nullptr) co_return;
    {
      std::lock_guard lock(self->mutex_);
      // The row hides its Download button while it downloads.
      if (self->state_.downloadProgress.count(id) != 0) co_return;
    }
    // One download of a model at a time, whichever page asked for it.
    ModelManager* manager = self->services_->environment.manager;
    if (manager != nullptr && !manager->beginDownload(id)) co_return;
    // The entry at 0 has to exist before the transfer starts, because later reports update an
    // existing entry but don't create one. Nothing suspends since the check above, so a second
    // click queued on the strand finds it and stops.
    self->update([&](ModelsPaneState& state) {
      state.downloadProgress[id] = 0;
      state.rowErrors.erase(id);
    });
    co_await self->runDownload(*item);
  });
}

asio::awaitable<void> ModelsPane::runDownload(ModelCatalogItem item) {
  const std::string id = item.id();
  // Reports may come from any thread; each hops to the strand. A report that
  // lands after the download ended brings no progress bar back.
  ModelManager* manager = services_->environment.manager;
  auto report = [weak = weak_from_this(), id, manager](double fraction) {
    // The manager gets the raw fraction, even if this pane is gone. The pane clamps its own copy,
    // so a report of 1.2 shows as 1.0.
    if (manager != nullptr) manager->reportDownload(id, fraction);
    auto self = weak.lock();
    if (!self) return;
    const auto apply = [id, fraction](ModelsPane& pane) {
      pane.update([&](ModelsPaneState& state) {
        if (auto entry = state.downloadProgress.find(id); entry != state.downloadProgress.end()) {
          entry->second = std::clamp(fraction, 0.0, 1.0);
        }
      });
    };
    if (self->isCurrent()) {
      apply(*self);
      return;
    }
    asio::post(self->strand(), [weak, apply] {
      if (auto held = weak.lock()) apply(*held);
    });
  };
  // The error is kept as text and handled after the try block, because C++ doesn't allow co_await
  // inside a catch handler and both outcomes still have to pass the strand hop below.
  std::optional<std::string> failure;
  try {
    co_await item.download(exec::TaskContext(services_->clock, services_->downloads.child()), report,
                           services_->environment);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Reports posted before the download returned (its last is 1) land first.
  co_await asio::post(strand(), asio::use_awaitable);
  if (!failure) {
    // Read before the bar goes, so the row passes straight to its new state.
    co_await refreshOne(item);
    if (manager != nullptr) manager->endDownload(id);
    update([&](ModelsPaneState& state) { state.downloadProgress.erase(id); });
  } else {
    if (manager != nullptr) manager->endDownload(id);
    update([&](ModelsPaneState& state) {
      // The message appears in the same update that removes the progress bar, so no redraw falls
      // between the two.
      state.rowErrors[id] = "Couldn't download: " + *failure;
      state.downloadProgress.erase(id);
    });
  }
}

void ModelsPane::remove(std::string id, bool autoDownloadOn) {
  spawn([id = std::move(id), autoDownloadOn](std::shared_ptr<ModelsPane> self) -> asio::awaitable<void> {
    if (const ModelCatalogItem* item = self->find(id)) co_await self->runRemoval(*item, autoDownloadOn);
  });
}

// autoDownloadOn only shapes the message, reminding the user whether a job may fetch the model
// again. The status is reread after a failure as well as a success, so the row reflects what is on
// disk.
asio::awaitable<void> ModelsPane::runRemoval(ModelCatalogItem item, bool autoDownloadOn) {
  const std::string id = item.id();
  update([&](ModelsPaneState& state) { state.rowErrors.erase(id); });
  std::optional<std::string> failure;
  std::int64_t freed = 0;
  try {
    freed = co_await item.remove(services_->environment);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  update([&](ModelsPaneState& state) {
    if (failure) {
      state.rowErrors[id] = *failure;
    } else {
      state.removalMessage = removedText(freed) + " Auto-download remains " + (autoDownloadOn ? "on" : "off") + ".";
    }
  });
  co_await refreshOne(item);
}

// The new config is copied inside the update and saved after the lock is released, so what is
// saved is exactly what this change produced. The set lists disabled models, hence erase for on
// and insert for off.
void ModelsPane::setAutoDownload(std::string id, bool on) {
  auto self = shared_from_this();
  asio::post(strand(), [self, id = std::move(id), on] {
    RoutineConfig config;
    self->update([&](ModelsPaneState& state) {
      if (on) {
        state.config.disabledModelIDs.erase(id);
      } else {
        state.config.disabledModelIDs.insert(id);
      }
      config = state.config;
    });
    if (self->save_) self->save_(config);
  });
}

void ModelsPane::setBudget(int gigabytes) {
  auto self = shared_from_this();
  asio::post(strand(), [self, gigabytes] {
    RoutineConfig config;
    self->update([&](ModelsPaneState& state) {
      state.config.modelStorageBudgetGB =
          gigabytes == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(gigabytes));
      config = state.config;
    });
    if (self->save_) self->save_(config);
  });
}

void ModelsPane::removeUnavailableCache() {
  spawn([](std::shared_ptr<ModelsPane> self) -> asio::awaitable<void> {
    std::vector<ModelCatalogItem> doomed;
    {
      // The block check and the choice of items share one lock, so they see the same state. Its
      // scope closes before the co_await, since a mutex must not stay held while a coroutine is
      // suspended.
      std::lock_guard lock(self->mutex_);
      if (self->state_.removalsBlocked()) co_return;
      for (const auto& item : self->cacheItems_) {
        const auto* status = statusOf(item, self->state_.statuses);
        if (ModelsPaneRules::isUnavailable(item) && status != nullptr && status->bytesOnDisk > 0) {
          doomed.push_back(item);
        }
      }
    }
    // The predicate is false for any amount, so the removal runs through the whole list unless an
    // error stops it. An empty list still ends with a message reporting zero bytes removed.
    co_await self->removeInOrder(std::move(doomed), [](std::int64_t) { return false; });
  });
}

// Removes the oldest models until the total is back within the budget. With a budget of 50 GB and
// 62 GB on disk the excess is 12 GB; if the oldest two take 5 and 8 GB, the first leaves 5 < 12
// and the second reaches 13, so the third is kept.
void ModelsPane::freeUpSpace() {
  spawn([](std::shared_ptr<ModelsPane> self) -> asio::awaitable<void> {
    std::vector<std::pair<ModelCatalogItem, MLXModelCache::Status>> candidates;
    std::int64_t excess = 0;
    {
      std::lock_guard lock(self->mutex_);
      const ModelsPaneState& state = self->state_;
      if (!state.config.modelStorageBudgetGB || state.removalsBlocked()) co_return;
      for (const auto& item : self->cacheItems_) {
        const auto* status = statusOf(item, state.statuses);
        if (status != nullptr && status->bytesOnDisk >= 1) candidates.emplace_back(item, *status);
      }
      excess = state.totalBytesOnDisk() - *state.config.modelStorageBudgetGB * kGigabyte;
    }
    // Oldest first; an unknown date counts as the oldest, ties keep their order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      const auto& left = a.second.lastModified;
      const auto& right = b.second.lastModified;
      // The right side has to be tested first. With two unknown dates this gives false both ways,
      // meaning equal; testing the left first would put each before the other and break the strict
      // ordering std::stable_sort requires.
      if (!right) return false;
      if (!left) return true;
      return *left < *right;
    });
    std::vector<ModelCatalogItem> ordered;
    for (auto& candidate : candidates) ordered.push_back(std::move(candidate.first));
    co_await self->removeInOrder(std::move(ordered), [excess](std::int64_t freed) { return freed >= excess; });
  });
}

// Shared by both bulk removals. The caller picks the items and their order, and enough() receives
// the bytes freed so far and decides when to stop.
asio::awaitable<void> ModelsPane::removeInOrder(std::vector<ModelCatalogItem> items,
                                                std::function<bool(std::int64_t)> enough) {
  update([](ModelsPaneState& state) {
    // Set before the first removal suspends, so another bulk request waiting on the strand finds
    // removalsBlocked() true and gives up.
    state.freeingUpSpace = true;
    state.removalMessage.reset();
  });
  std::int64_t freed = 0;
  std::optional<std::string> failure;
  for (const auto& item : items) {
    // Asked before each removal, so an excess of zero or less deletes nothing.
    if (enough(freed)) break;
    try {
      freed += co_await item.remove(services_->environment);
    } catch (const std::exception& error) {
      failure = error.what();
      // The first failure ends the run. The bytes freed until then are still reported, followed by
      // the error text.
      break;
    }
  }
  update([&](ModelsPaneState& state) {
    state.removalMessage = failure ? removedText(freed) + " " + *failure : removedText(freed);
  });
  // Sizes are reread before the flag is cleared, so removal buttons stay disabled until the page
  // shows the new totals.
  co_await refreshAll();
  update([](ModelsPaneState& state) { state.freeingUpSpace = false; });
}

}  // namespace tolvane
