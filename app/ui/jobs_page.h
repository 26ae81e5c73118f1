// The jobs page: three figures with "Clear history", the four filters (kind
// of work, outcome, time window, search), the matching history entries as a
// list (or an empty state) and the job inspector in a sheet for the row the
// owner clicks. Filters and selection are the page's own state and start
// from the defaults with every new page.
#pragma once

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QWidget>
#include <QHBoxLayout>

#include <functional>
#include <optional>

#include "app/job_record.h"
#include "app/ui/job_views.h"
#include "app/ui/snapshot_page.h"

namespace tolvane::ui {

class JobsListModel;
class JobsListView;
class Sheet;

class JobsPage : public QWidget, public SnapshotPage {
 public:
  struct Hooks {
    std::function<void()> loadEarnings;
    std::function<void()> clearHistory;
    // The list's evaluation time (required: the window's clock) and the
    // start of its local day (the local calendar when empty).
    std::function<Instant()> now;
    std::function<Instant(Instant)> startOfDay;
  };

  JobsPage(QWidget* parent, Hooks hooks);

  void showSnapshot(const ShellSnapshot& snapshot) override;

  const JobViews::Filters& filters() const { return filters_; }
  const std::optional<JobRecord>& selected() const { return selected_; }
  JobsListView* list() const { return list_; }
  JobsListModel* rows() const { return model_; }
  QLabel* paidJobs() const { return paidJobs_; }
  QLabel* averageTime() const { return averageTime_; }
  QLabel* failedToday() const { return failed_; }
  QPushButton* clearHistoryButton() const { return clearHistory_; }
  QToolButton* typeChip() const { return typeChip_; }
  QMenu* typeMenu() const { return typeMenu_; }
  QAbstractButton* outcomeButton(JobViews::ResultFilter filter) const;
  QComboBox* whenPicker() const { return when_; }
  QLineEdit* searchField() const { return search_; }
  bool showingEmptyState() const;
  QLabel* emptyHeadline() const { return emptyHeadline_; }
  QLabel* emptyHint() const { return emptyHint_; }
  QPushButton* clearFiltersButton() const { return clearFilters_; }
  Sheet* inspector() const { return inspector_; }

  // Opens the inspector for a row of the list (what a click does).
  void open(int row);

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* buildHeader();
  QWidget* buildFilterBar();
  QWidget* buildEmptyState();
  void rebuildTypeMenu();
  void setType(std::optional<std::string> type);
  void refresh();

  Hooks hooks_;
  std::vector<JobRecord> history_;
  bool idleOnlyMode_ = false;
  JobViews::Filters filters_;
  std::optional<JobRecord> selected_;
  std::vector<std::string> menuTypes_;

  QLabel* paidJobs_ = nullptr;
  QLabel* averageTime_ = nullptr;
  QLabel* failed_ = nullptr;
  QPushButton* clearHistory_ = nullptr;
  QToolButton* typeChip_ = nullptr;
  QMenu* typeMenu_ = nullptr;
  QButtonGroup* outcome_ = nullptr;
  QComboBox* when_ = nullptr;
  QLineEdit* search_ = nullptr;
  // A narrow page puts the search on its own line under the filters, at its full width.
  QHBoxLayout* filterRow_ = nullptr;
  QHBoxLayout* searchRow_ = nullptr;
  bool searchBelow_ = false;
  void placeSearch();
  QStackedWidget* results_ = nullptr;
  QWidget* listCard_ = nullptr;
  JobsListModel* model_ = nullptr;
  JobsListView* list_ = nullptr;
  QWidget* empty_ = nullptr;
  QLabel* emptyHeadline_ = nullptr;
  QLabel* emptyHint_ = nullptr;
  QPushButton* clearFilters_ = nullptr;
  QPointer<Sheet> inspector_;
};

}  // namespace tolvane::ui
