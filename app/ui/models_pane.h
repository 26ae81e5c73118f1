// The models page without a toolkit: which catalogue rows show for a filter
// and a search, in which order; what the disk-usage card and each row show;
// and the page's actions (download, removal, auto-download, storage budget,
// freeing space) as an actor over the model caches. A page's state lives as
// long as the page; the downloads and removals it starts outlive it, and the
// model manager keeps their progress for the next page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Models/generated_offering_policy.h"
#include "app/Models/model_catalog_item.h"
#include "app/routine_config.h"
#include "platform/exec/actor.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane {

// What every models page of the app works with.
struct ModelsPaneServices {
  asio::any_io_executor executor;
  // The caches, the downloader and the gate; its cacheChanged posts the
  // process-wide notice (ModelCacheNotice).
  ModelCatalogItem::Environment environment;
  std::shared_ptr<exec::Clock> clock;  // required
  // The parent of every page download: cancelled when the app quits, so a
  // download stops at once and leaves no staged files (the next start reaps
  // what a killed one left).
  exec::CancelToken downloads;
};

enum class ModelsFilter { all, downloaded, coreML, mlxLLM, mlxVLM, languages };
std::string_view label(ModelsFilter filter) noexcept;

using ModelStatuses = std::map<std::string, MLXModelCache::Status>;  // by cacheIdentity

namespace ModelsPaneRules {

std::string displayName(const ModelCatalogItem& item);
std::string familyLabel(const ModelCatalogItem& item);
std::int64_t approximateBytes(const ModelCatalogItem& item);

// The filters the picker offers, in their order.
std::vector<ModelsFilter> availableFilters(const std::vector<ModelCatalogItem>& items,
                                           const GeneratedOfferingPolicy::IdSet& offeredWorkloads);
// The rows the list shows: admitted by the filter, matched by the search,
// smallest first (stable).
std::vector<ModelCatalogItem> filteredItems(const std::vector<ModelCatalogItem>& items, ModelsFilter filter,
                                            const std::string& query, const ModelStatuses& statuses);
// Whether an item lies outside what the page lists: a managed model, or a
// catalogue entry this build does not offer.
bool isUnavailable(const ModelCatalogItem& item);

}  // namespace ModelsPaneRules

// The page's own state.
struct ModelsPaneState {
  RoutineConfig config;
  ModelStatuses statuses;
  std::map<std::string, double> downloadProgress;  // by item id
  std::map<std::string, std::string> rowErrors;    // by item id
  bool freeingUpSpace = false;
  std::optional<std::string> removalMessage;
  std::size_t activeTasks = 0;  // the provider's running jobs

  std::int64_t totalBytesOnDisk() const;
  int downloadedCount() const;
  bool overBudget() const;
  std::int64_t unavailableCacheBytes(const std::vector<ModelCatalogItem>& cacheItems) const;
  // The busy rule: removals wait for downloads, space runs and jobs.
  bool removalsBlocked() const;
};

// The disk-usage card.
struct ModelsSummaryView {
  std::string total;        // "1.5 GB"
  std::string cachedItems;  // "across 3 cached items"
  bool overBudget = false;
  std::optional<std::string> unavailableText;  // the unavailable-cache row, when shown
  std::optional<std::string> removalMessage;
  std::string budgetCaption;
  int budgetSelection = 0;  // 0: unlimited
  bool showFreeUpSpace = false;
  std::string freeUpSpaceTitle;
  bool removalButtonsEnabled = true;
};
ModelsSummaryView summaryView(const ModelsPaneState& state, const std::vector<ModelCatalogItem>& cacheItems);

// The budget picker's choices: label and gigabytes (0: unlimited).
struct BudgetChoice {
  std::string_view label;
  int gigabytes;
};
const std::vector<BudgetChoice>& budgetChoices();

// One row of the list.
struct ModelRowView {
  enum class State { none, downloaded, partial };
  std::string id;
  std::string title;
  std::string family;
  State state = State::none;
  std::optional<std::string> blockReason;  // "Requirements not met", grey title, the reason line
  std::string sizeLine;
  std::string resourceSummary;
  std::optional<double> progress;
  std::optional<std::string> error;
  bool showDownload = false;
  bool downloadEnabled = false;
  bool showRemove = false;
  bool removeEnabled = false;
  bool autoDownloadOn = true;
  bool switchEnabled = true;
  std::string switchName;  // for assistive tools
  std::string switchHint;
};
// Whether the block reason asks about free disk space: only for a row that
// is neither complete nor downloading.
bool rowChecksStorage(const ModelCatalogItem& item, const ModelsPaneState& state);
ModelRowView rowView(const ModelCatalogItem& item, const ModelsPaneState& state,
                     const std::optional<std::string>& blockReason);

class ModelsPane : public exec::Actor, public std::enable_shared_from_this<ModelsPane> {
 public:
  // `changed` runs on the pane's strand after each change of its state; it
  // must hand over to the windows' thread itself. `save` stores the run
  // settings (the view model's saveRoutineConfig).
  static std::shared_ptr<ModelsPane> make(std::shared_ptr<ModelsPaneServices> services, std::function<void()> changed,
                                          std::function<void(RoutineConfig)> save);

  // Any thread.
  ModelsPaneState state() const;
  const std::vector<ModelCatalogItem>& items() const { return items_; }
  const std::vector<ModelCatalogItem>& cacheItems() const { return cacheItems_; }
  std::optional<std::string> blockReason(const ModelCatalogItem& item, const ModelsPaneState& state) const;

  // The actions; any thread, each returns at once and runs on the strand.
  // The page came on screen: takes the settings and reads every status.
  void appeared(RoutineConfig config, std::size_t activeTasks);
  // The published settings or the running jobs changed.
  void follow(RoutineConfig config, std::size_t activeTasks);
  void download(std::string id);
  void remove(std::string id, bool autoDownloadOn);
  void setAutoDownload(std::string id, bool on);
  void setBudget(int gigabytes);
  void removeUnavailableCache();
  void freeUpSpace();
  void refresh();

 private:
  ModelsPane(std::shared_ptr<ModelsPaneServices> services, std::function<void()> changed,
             std::function<void(RoutineConfig)> save);
  const ModelCatalogItem* find(const std::string& id) const;
  void update(const std::function<void(ModelsPaneState&)>& change);
  void spawn(std::function<asio::awaitable<void>(std::shared_ptr<ModelsPane>)> task);
  asio::awaitable<void> refreshAll();
  asio::awaitable<void> refreshOne(ModelCatalogItem item);
  asio::awaitable<void> runDownload(ModelCatalogItem item);
  // On the strand: the progress bars become the model manager's downloads.
  void followDownloads();
  asio::awaitable<void> runRemoval(ModelCatalogItem item, bool autoDownloadOn);
  // Deletes `items` in order until `enough` says stop; the removal report.
  asio::awaitable<void> removeInOrder(std::vector<ModelCatalogItem> items,
                                      std::function<bool(std::int64_t freed)> enough);

  std::shared_ptr<ModelsPaneServices> services_;
  std::function<void()> changed_;
  std::function<void(RoutineConfig)> save_;
  const std::vector<ModelCatalogItem> items_;
  const std::vector<ModelCatalogItem> cacheItems_;
  std::shared_ptr<void> notice_;
  std::shared_ptr<void> downloadsNotice_;  // the model manager's downloads
  mutable std::mutex mutex_;
  ModelsPaneState state_;  // written on the strand only
};

}  // namespace tolvane
