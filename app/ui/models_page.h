// The models page: the disk-usage card (total, cached items, the
// unavailable-cache row, the storage budget, "Free up space"), the search
// and filter bar, and one card listing the catalogue's models, each row with
// its state, size, needs, progress, error, Download, Remove and the
// auto-download switch. Draws the pane's state (app/ui/models_pane.h) and
// hands the owner's clicks to it.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/models_pane.h"
#include "app/ui/snapshot_page.h"

class QVBoxLayout;

namespace tolvane::ui {

class Badge;

// One model of the list.
class ModelRowWidget : public QWidget {
 public:
  ModelRowWidget(QWidget* parent, std::function<void()> download, std::function<void()> remove,
                 std::function<void(bool)> autoDownload);
  void present(const ModelRowView& row);

  QLabel* title() const { return title_; }
  QLabel* size() const { return size_; }
  QLabel* reason() const { return reason_; }
  QLabel* error() const { return error_; }
  QLabel* downloading() const { return downloading_; }
  QProgressBar* progress() const { return progress_; }
  QPushButton* downloadButton() const { return download_; }
  QPushButton* removeButton() const { return remove_; }
  QCheckBox* autoDownload() const { return switch_; }
  // The badges shown after the title, by their text.
  QStringList badges() const;

 private:
  QLabel* title_ = nullptr;
  Badge* family_ = nullptr;
  Badge* downloaded_ = nullptr;
  Badge* partial_ = nullptr;
  Badge* blocked_ = nullptr;
  QLabel* size_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* reason_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* error_ = nullptr;
  QLabel* downloading_ = nullptr;
  QPushButton* download_ = nullptr;
  QPushButton* remove_ = nullptr;
  QCheckBox* switch_ = nullptr;
};

class ModelsPage : public QWidget, public SnapshotPage {
 public:
  struct Hooks {
    std::shared_ptr<ModelsPaneServices> services;
    std::function<void(RoutineConfig)> saveRoutineConfig;
  };

  ModelsPage(QWidget* parent, Hooks hooks);

  void showSnapshot(const ShellSnapshot& snapshot) override;

  ModelsPane* pane() const { return pane_.get(); }
  QLabel* heading() const { return title_; }
  QLabel* total() const { return total_; }
  QLabel* cachedItems() const { return cachedItems_; }
  Badge* overBudgetBadge() const { return overBudget_; }
  QLabel* unavailableText() const { return unavailable_; }
  QPushButton* removeUnavailableButton() const { return removeUnavailable_; }
  QLabel* removalMessage() const { return removalMessage_; }
  QLabel* budgetCaption() const { return budgetCaption_; }
  QComboBox* budgetPicker() const { return budget_; }
  QPushButton* freeUpSpaceButton() const { return freeUpSpace_; }
  QLineEdit* searchField() const { return search_; }
  QAbstractButton* filterButton(ModelsFilter filter) const;
  QLabel* emptyState() const { return empty_; }
  // The listed rows, top to bottom, and one row by model id (null when not listed).
  std::vector<std::string> listedIds() const { return listed_; }
  ModelRowWidget* row(const std::string& id) const;

  // Draws the pane's current state now (the page does it after each change).
  void redraw();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildHeader();
  QWidget* buildSummary();
  QWidget* buildFilterBar();
  QWidget* buildSearchField(QWidget* bar);
  QWidget* buildSegments(QWidget* bar);
  void relist(const std::vector<ModelCatalogItem>& items);

  Hooks hooks_;
  std::shared_ptr<ModelsPane> pane_;
  std::shared_ptr<std::atomic<bool>> redrawQueued_ = std::make_shared<std::atomic<bool>>(false);
  ModelsFilter filter_ = ModelsFilter::all;
  std::string query_;
  RoutineConfig config_;
  std::size_t activeTasks_ = 0;
  bool seenSnapshot_ = false;

  QLabel* title_ = nullptr;
  QLabel* total_ = nullptr;
  QLabel* cachedItems_ = nullptr;
  Badge* overBudget_ = nullptr;
  QWidget* unavailableRow_ = nullptr;
  QLabel* unavailable_ = nullptr;
  QPushButton* removeUnavailable_ = nullptr;
  QLabel* removalMessage_ = nullptr;
  QLabel* budgetCaption_ = nullptr;
  QComboBox* budget_ = nullptr;
  QWidget* freeUpSpaceRow_ = nullptr;
  QPushButton* freeUpSpace_ = nullptr;
  QLineEdit* search_ = nullptr;
  QButtonGroup* filters_ = nullptr;
  QWidget* listCard_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QLabel* empty_ = nullptr;
  std::map<std::string, ModelRowWidget*> rows_;
  std::vector<std::string> listed_;
};

}  // namespace tolvane::ui
