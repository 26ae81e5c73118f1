/*
 * Builds the jobs page: figure cards, a filter bar, and a stack that shows either the list or an
 * empty state. A new snapshot, a changed filter or a cleared history updates `history_` or
 * `filters_` and then calls `refresh()`, which filters the history, hands the rows to the model
 * and picks the page of the stack. Tapping a row opens an inspector sheet for that record, one at
 * a time. The widgets `refresh()` uses must exist before its first call, so the constructor makes
 * it last.
 */
#include "app/ui/jobs_page.h"

#include <QDateTime>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <stdexcept>

#include "app/ui/job_inspector.h"
#include "app/ui/job_row_delegate.h"
#include "app/ui/jobs_list_model.h"
#include "app/ui/page_parts.h"
#include "app/ui/sheets.h"
#include "app/ui/theme.h"
#include "app/ui/window_model.h"

namespace tolvane::ui {

namespace {

// The default for the `startOfDay` hook. It works in the computer's own time zone and asks Qt for
// the day's first moment, which need not be 00:00 where the clocks change at midnight.
Instant localStartOfDay(Instant at) {
  const QDateTime moment = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(at.unixSeconds() * 1000.0));
  return Instant::fromUnixMilliseconds(static_cast<double>(moment.date().startOfDay().toMSecsSinceEpoch()));
}

// A figure card: the caption over the value, taking all the width it gets.
QLabel* statCard(QHBoxLayout* row, const QString& caption, const QString& name, QWidget* parent) {
  auto* card = new Card(parent, 16, TV::panel, 12);
  card->contentLayout()->setSpacing(6);
  card->contentLayout()->addWidget(eyebrow(caption, TV::text3, card));
  auto* value = textLabel(QString(), TV::Face::mono, 20, TV::Weight::medium, TV::text, card);
  value->setObjectName(name);
  card->contentLayout()->addWidget(value);
  row->addWidget(card, 1);
  return value;
}

// The tool button's own menu arrow is hidden, because the chip sets its own chevron as icon.
QString chipStyle() {
  return QStringLiteral(
             "QToolButton { color: %1; background: transparent; border: 1px solid %2; border-radius: 6px; "
             "padding: 7px 12px; } QToolButton::menu-indicator { image: none; width: 0px; }"
             "QToolButton:focus { border: 1px solid %3; }")
      .arg(css(TV::text), css(TV::line), css(TV::blue));
}

QString segmentStyle() {
  return QStringLiteral(
             "QPushButton { color: %1; background: transparent; border: 1px solid %2; padding: 6px 12px; }"
             "QPushButton:checked { color: %3; background: %4; }"
             "QPushButton:focus { border: 1px solid %5; }")
      .arg(css(TV::text2), css(TV::line), css(TV::text), css(TV::panel2), css(TV::blue));
}

}  // namespace

JobsPage::JobsPage(QWidget* parent, Hooks hooks) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("jobsPage"));
  // `refresh()` calls the clock without checking it, already at the end of this constructor, so a
  // missing one is refused here. The other hooks are optional or get a default.
  if (!hooks_.now) throw std::invalid_argument("the jobs page needs the window's clock");
  if (!hooks_.startOfDay) hooks_.startOfDay = localStartOfDay;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(14);
  column->addWidget(buildHeader());
  column->addWidget(buildFilterBar());

  results_ = new QStackedWidget(this);
  auto* listPage = new QWidget(results_);
  auto* listColumn = new QVBoxLayout(listPage);
  listColumn->setContentsMargins(0, 0, 0, 0);
  auto* card = new Card(listPage, 0, TV::panel, 12);
  card->setObjectName(QStringLiteral("jobsCard"));
  listCard_ = card;
  model_ = new JobsListModel(this);
  list_ = new JobsListView(card);
  list_->setModel(model_);
  list_->onTap = [this](int row) { open(row); };
  // These margins of one pixel above and below are the 2 that `refresh()` adds to the content
  // height when it limits the card.
  card->contentLayout()->setContentsMargins(0, 1, 0, 1);
  card->contentLayout()->addWidget(list_);
  // The card grows with its rows up to the page's height; the rest stays empty below it.
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  listColumn->addWidget(card, 1);
  listColumn->addStretch(0);
  // Must stay the first page of the stack: `refresh()` returns to the list by index 0.
  results_->addWidget(listPage);
  empty_ = buildEmptyState();
  results_->addWidget(empty_);
  column->addWidget(results_, 1);
  // No snapshot has arrived yet, so this first pass shows the empty state.
  refresh();
}

QWidget* JobsPage::buildHeader() {
  auto* strip = new QWidget(this);
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  // The three value labels start empty and are filled by `showSnapshot()`.
  paidJobs_ = statCard(row, QStringLiteral("PAID JOBS"), QStringLiteral("paidJobs"), strip);
  averageTime_ = statCard(row, QStringLiteral("AVG TIME"), QStringLiteral("avgTime"), strip);
  failed_ = statCard(row, QStringLiteral("FAILED"), QStringLiteral("failed"), strip);
  clearHistory_ = button(qtText(JobViews::kClearHistory), ButtonStyle::ghost, strip);
  clearHistory_->setObjectName(QStringLiteral("clearHistory"));
  clearHistory_->setFont(ui::font(TV::Face::text, 12, TV::Weight::medium));
  clearHistory_->setIcon(QIcon(symbol("trash", color(TV::text), 10, devicePixelRatioF())));
  clearHistory_->setIconSize(QSize(10, 10));
  connect(clearHistory_, &QPushButton::clicked, this, [this] {
    // The list empties at once; the view model drops its copy and the stored one.
    history_.clear();
    // Only the list and its filters follow at once; the figure cards keep their values until the
    // next snapshot.
    refresh();
    if (hooks_.clearHistory) hooks_.clearHistory();
  });
  row->addWidget(clearHistory_, 0, Qt::AlignVCenter);
  return strip;
}

// Lays the filters out in one row, with a second row beneath that stays empty until
// `placeSearch()` moves the search field there on a narrow page.
QWidget* JobsPage::buildFilterBar() {
  auto* bar = new QWidget(this);
  auto* lines = new QVBoxLayout(bar);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(10);
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  lines->addLayout(row);
  searchRow_ = new QHBoxLayout();
  lines->addLayout(searchRow_);
  filterRow_ = row;

  typeChip_ = new QToolButton(bar);
  typeChip_->setObjectName(QStringLiteral("typeChip"));
  typeChip_->setFont(ui::font(TV::Face::text, 12, TV::Weight::medium));
  typeChip_->setStyleSheet(chipStyle());
  typeChip_->setPopupMode(QToolButton::InstantPopup);
  typeChip_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  typeChip_->setLayoutDirection(Qt::RightToLeft);  // the chevron after the text
  typeChip_->setIcon(QIcon(symbol("chevron-down", color(TV::text3), 9, devicePixelRatioF())));
  typeChip_->setIconSize(QSize(9, 9));
  typeChip_->setCursor(Qt::PointingHandCursor);
  typeMenu_ = new QMenu(typeChip_);
  typeMenu_->setObjectName(QStringLiteral("typeMenu"));
  typeChip_->setMenu(typeMenu_);
  row->addWidget(typeChip_);

  auto* segments = new QHBoxLayout;
  segments->setSpacing(0);
  outcome_ = new QButtonGroup(bar);
  outcome_->setExclusive(true);
  for (const auto filter : JobViews::kResultFilters) {
    auto* segment = new QPushButton(qtText(JobViews::label(filter)), bar);
    segment->setObjectName(QStringLiteral("outcome-") + qtText(JobViews::label(filter)).toLower());
    segment->setCheckable(true);
    segment->setChecked(filter == filters_.result);
    segment->setFont(ui::font(TV::Face::text, 12, TV::Weight::medium));
    segment->setStyleSheet(segmentStyle());
    segment->setCursor(Qt::PointingHandCursor);
    // The button's id is the filter's enum value. The click handler casts it back, and
    // `outcomeButton()` and the reset of the filters find the button by it.
    outcome_->addButton(segment, static_cast<int>(filter));
    segments->addWidget(segment);
  }
  // Fires on clicks, not on `setChecked()`, so setting a segment from code does not refresh the
  // page.
  connect(outcome_, &QButtonGroup::idClicked, this, [this](int id) {
    filters_.result = static_cast<JobViews::ResultFilter>(id);
    refresh();
  });
  row->addLayout(segments);

  when_ = new QComboBox(bar);
  when_->setObjectName(QStringLiteral("whenPicker"));
  when_->setFont(ui::font(TV::Face::text, 12, TV::Weight::regular));
  when_->setStyleSheet(QStringLiteral("QComboBox { color: %1; background: transparent; border: 1px solid %2; "
                                      "border-radius: 6px; padding: 6px 10px; } QComboBox:focus { border: 1px solid %3; }"
                                      "QComboBox::drop-down { border: none; width: 16px; }")
                           .arg(css(TV::text), css(TV::line), css(TV::blue)));
  when_->setCursor(Qt::PointingHandCursor);
  for (const auto filter : JobViews::kWhenFilters) when_->addItem(qtText(JobViews::label(filter)), static_cast<int>(filter));
  // Filled and set before the signal is connected. A change signal now would call `refresh()`
  // while the list and the stack do not exist yet.
  when_->setCurrentIndex(when_->findData(static_cast<int>(filters_.when)));
  connect(when_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Reads the enum value stored with the item, so the filter does not depend on the item's
    // position.
    filters_.when = static_cast<JobViews::WhenFilter>(when_->itemData(index).toInt());
    refresh();
  });
  row->addWidget(when_);

  search_ = new QLineEdit(bar);
  search_->setObjectName(QStringLiteral("search"));
  search_->setPlaceholderText(qtText(JobViews::kSearchPlaceholder));
  search_->setFont(ui::font(TV::Face::text, 12, TV::Weight::regular));
  search_->setMaximumWidth(240);
  search_->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3; "
                                        "border-radius: 6px; padding: 7px 10px; } QLineEdit:focus { border: 1px solid %4; }")
                             .arg(css(TV::text), css(TV::panel2), css(TV::line), css(TV::blue)));
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    // The text is passed on as typed, without trimming: a single space is a search too.
    filters_.search = text.toStdString();
    refresh();
  });
  row->addWidget(search_, 1);
  // This stretch must stay last in the row; `placeSearch()` counts on it when it puts the search
  // field back.
  row->addStretch(0);
  return bar;
}

void JobsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeSearch();
}

// Moves the one search field between the two rows, keeping its text, when the width crosses the
// limit: at 719 pixels it goes below, at 720 it is back in line.
void JobsPage::placeSearch() {
  // Below this the filters leave the search too little room for its placeholder.
  constexpr int kOneLineWidth = 720;
  const bool below = width() < kOneLineWidth;
  // Resize events come in quick succession, so the layouts are touched only when the side changes.
  // The null check covers a resize before the filter bar is built.
  if (below == searchBelow_ || !search_) return;
  searchBelow_ = below;
  (below ? filterRow_ : searchRow_)->removeWidget(search_);
  if (below) {
    // On a line of its own the field may fill the width; its limit of 240 returns with the shared
    // row.
    search_->setMaximumWidth(QWIDGETSIZE_MAX);
    searchRow_->addWidget(search_, 1);
  } else {
    search_->setMaximumWidth(240);
    // Without the search field the row holds the chip, the segments, the period and the stretch.
    // Inserting at 4 - 1 = 3 puts the field just before the stretch, where it was built.
    filterRow_->insertWidget(filterRow_->count() - 1, search_, 1);
  }
}

// Its texts stay blank here; `refresh()` sets them and decides whether the button and the hint are
// visible.
QWidget* JobsPage::buildEmptyState() {
  auto* state = new QWidget(results_);
  state->setObjectName(QStringLiteral("emptyState"));
  auto* column = new QVBoxLayout(state);
  column->setContentsMargins(48, 48, 48, 48);
  column->setSpacing(12);
  column->addStretch(1);
  auto* logo = new NetworkLogo(40, NetworkLogo::Mode::templateTinted, state, TV::text);
  auto* faded = new QGraphicsOpacityEffect(logo);
  faded->setOpacity(0.3);
  logo->setGraphicsEffect(faded);
  column->addWidget(logo, 0, Qt::AlignHCenter);
  emptyHeadline_ = textLabel(QString(), TV::Face::text, 14, TV::Weight::medium, TV::text2, state);
  emptyHeadline_->setObjectName(QStringLiteral("emptyHeadline"));
  emptyHeadline_->setAlignment(Qt::AlignHCenter);
  column->addWidget(emptyHeadline_, 0, Qt::AlignHCenter);
  clearFilters_ = button(qtText(JobViews::kClearFilters), ButtonStyle::ghost, state);
  clearFilters_->setObjectName(QStringLiteral("clearFilters"));
  connect(clearFilters_, &QPushButton::clicked, this, [this] {
    filters_ = JobViews::Filters{};
    {
      // The period and search widgets would each call `refresh()` when set from code. Blocking
      // them leaves the single call at the end, made once all the controls match the reset
      // filters.
      const QSignalBlocker blockWhen(when_);
      const QSignalBlocker blockSearch(search_);
      when_->setCurrentIndex(when_->findData(static_cast<int>(filters_.when)));
      search_->clear();
    }
    // Needs no blocker, since the group reports clicks only.
    outcome_->button(static_cast<int>(filters_.result))->setChecked(true);
    refresh();
  });
  auto* clearRow = new QHBoxLayout;
  clearRow->setContentsMargins(0, 6, 0, 0);
  clearRow->addStretch(1);
  clearRow->addWidget(clearFilters_);
  clearRow->addStretch(1);
  column->addLayout(clearRow);
  emptyHint_ = textLabel(QString(), TV::Face::text, 12, TV::Weight::regular, TV::text3, state);
  emptyHint_->setObjectName(QStringLiteral("emptyHint"));
  emptyHint_->setAlignment(Qt::AlignHCenter);
  column->addWidget(emptyHint_, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return state;
}

QAbstractButton* JobsPage::outcomeButton(JobViews::ResultFilter filter) const {
  return outcome_->button(static_cast<int>(filter));
}

bool JobsPage::showingEmptyState() const { return results_->currentWidget() == empty_; }

// The figures are taken from the snapshot as they are, not counted from the rows shown, so the
// filters do not change them. The history is copied, so later filter changes can work without a
// new snapshot.
void JobsPage::showSnapshot(const ShellSnapshot& snapshot) {
  paidJobs_->setText(qtText(snapshot.jobsToday));
  averageTime_->setText(qtText(snapshot.avgJobDuration));
  failed_->setText(QString::number(snapshot.failedToday));
  setLabelColor(failed_, WindowModel::failedTint(snapshot.failedToday));
  history_ = snapshot.jobHistory;
  idleOnlyMode_ = snapshot.idleOnlyMode;
  refresh();
}

// No value means any kind of work. A chosen type stays set even if no job in the history has it,
// and the list is then empty.
void JobsPage::setType(std::optional<std::string> type) {
  filters_.type = std::move(type);
  refresh();
}

void JobsPage::rebuildTypeMenu() {
  std::vector<std::string> types = JobViews::historicalTypes(history_);
  // Set before the early return, because the chosen type can change while the list of types stays
  // the same.
  typeChip_->setText(qtText(JobViews::typeChipLabel(filters_.type)));
  // An open menu is not disturbed by a snapshot with the same types. Choosing an entry does not
  // change the history either, so its action is not deleted while it runs. The check for actions
  // lets the first build happen with an empty history, where both type lists are equal.
  if (types == menuTypes_ && !typeMenu_->actions().isEmpty()) return;
  menuTypes_ = std::move(types);
  typeMenu_->clear();
  typeMenu_->addAction(qtText(JobViews::kEverything), this, [this] { setType(std::nullopt); });
  typeMenu_->addSeparator();
  for (const auto& id : menuTypes_) {
    // The id is captured by copy, since `menuTypes_` is replaced at the next rebuild.
    QAction* item = typeMenu_->addAction(qtText(JobViews::workloadTitle(id)), this, [this, id] { setType(id); });
    // Keeps the raw type id with the entry, as the text shows just the title.
    item->setData(qtText(id));
  }
}

void JobsPage::refresh() {
  rebuildTypeMenu();
  // The clock is read once, so the time window, the start of the day and the relative times in the
  // rows agree.
  const Instant now = hooks_.now();
  std::vector<JobRecord> shown;
  // `filtered()` returns pointers into `history_`; the records are copied so that the model owns
  // what it shows.
  for (const JobRecord* job : JobViews::filtered(history_, filters_, now, hooks_.startOfDay(now))) shown.push_back(*job);
  // Noted before `shown` is moved into the model, after which it can no longer be asked.
  const bool none = shown.empty();
  list_->keepingPlace([&] { model_->setRows(std::move(shown), now); });
  if (none) {
    // Tells two empty cases apart. With no history there is nothing to clear, so the hint about
    // when jobs arrive is shown; when the filters hide everything, the button to clear them is
    // shown instead.
    const bool historyEmpty = history_.empty();
    emptyHeadline_->setText(qtText(JobViews::emptyHeadline(historyEmpty)));
    clearFilters_->setVisible(!historyEmpty);
    emptyHint_->setText(qtText(JobViews::emptyHint(idleOnlyMode_)));
    emptyHint_->setVisible(historyEmpty);
    results_->setCurrentWidget(empty_);
  } else {
    // The card is as tall as its rows, within the space the page has.
    listCard_->setMaximumHeight(list_->contentHeight() + 2);
    results_->setCurrentIndex(0);
  }
}

void JobsPage::open(int row) {
  // A second tap while a sheet is open is ignored, as is a row outside the model, which `job()`
  // would not catch.
  if (row < 0 || row >= model_->rowCount() || inspector_) return;
  // A copy, so that a snapshot arriving while the sheet is open cannot change or remove the record
  // under it.
  selected_ = model_->job(row);
  list_->setCurrentIndex(model_->index(row));
  // The callback drops the copy and the sheet pointer; until it runs, no other row can be opened.
  Sheet* sheet = makeJobInspectorSheet(this, *selected_, [this] {
    selected_.reset();
    inspector_ = nullptr;
  });
  // The sheet deletes itself once finished, through the event loop, so it is not destroyed inside
  // its own signal.
  connect(sheet, &QDialog::finished, sheet, &QObject::deleteLater);
  inspector_ = sheet;
  // Returns at once instead of waiting for the sheet to close, so `inspector_` has to be set
  // before.
  sheet->open();
}

void JobsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Every appearance refreshes the earnings behind "PAID JOBS"; nothing waits for it.
  if (hooks_.loadEarnings) hooks_.loadEarnings();
}

}  // namespace tolvane::ui
