/*
 * Builds the models page once from fixed widgets and afterwards only refills them from the pane's
 * state. Clicks go straight to the pane, while typing and filter clicks change the page's own
 * query and filter and redraw at once. Changes in the pane come back through a queued callback
 * that ends in redraw(), which fills the summary card, has relist() arrange the rows for the
 * filtered models and then presents each row. The pane has to be made before the filter bar,
 * because the available filters depend on its items. Without services there is no pane, and the
 * page draws an empty state.
 */
#include "app/ui/models_page.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "app/Models/generated_offering_policy.h"
#include "app/ui/page_column.h"
#include "app/ui/page_parts.h"
#include "app/ui/theme.h"

namespace tolvane::ui {

namespace {

// The checked rule changes only the colours and the focus rule only the border, so a segment can
// show both at once. The border is 1px in either case, so taking focus doesn't shift the
// neighbouring segments.
QString modelsSegmentStyle() {
  return QStringLiteral(
             "QPushButton { color: %1; background: transparent; border: 1px solid %2; padding: 6px 12px; }"
             "QPushButton:checked { color: %3; background: %4; }"
             "QPushButton:focus { border: 1px solid %5; }")
      .arg(css(TV::text2), css(TV::line), css(TV::text), css(TV::panel2), css(TV::blue));
}

// Installs the row as the layout of `owner`, so `owner` must not have a layout yet. The margins
// start at zero, and callers that need some set them afterwards.
QHBoxLayout* modelsRow(QWidget* owner, int spacing) {
  auto* row = new QHBoxLayout(owner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

// Asked while the page is built, so the heading chosen from it stays the same for the page's
// lifetime.
bool modelsOffersLanguages() { return GeneratedOfferingPolicy::offeredWorkloadIDs().count("apple_translate") != 0; }

}  // namespace

// Creates every part a row can ever need, with empty texts; present() then only fills, shows and
// hides them, which lets one widget live through all states of its model. The three callbacks are
// called without a check, so they must not be empty.
ModelRowWidget::ModelRowWidget(QWidget* parent, std::function<void()> download, std::function<void()> remove,
                               std::function<void(bool)> autoDownload)
    : QWidget(parent) {
  auto* outer = modelsRow(this, 12);
  outer->setContentsMargins(0, 10, 0, 10);

  auto* left = new QVBoxLayout;
  left->setSpacing(4);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(6);
  title_ = textLabel(QString(), TV::Face::text, 13, TV::Weight::medium, TV::text, this);
  title_->setObjectName(QStringLiteral("title"));
  titleLine->addWidget(title_);
  family_ = new Badge(QString(), TV::BadgeTone::neutral, this);
  titleLine->addWidget(family_);
  downloaded_ = new Badge(QStringLiteral("Downloaded"), TV::BadgeTone::positive, this);
  titleLine->addWidget(downloaded_);
  partial_ = new Badge(QStringLiteral("Partial"), TV::BadgeTone::warning, this);
  titleLine->addWidget(partial_);
  blocked_ = new Badge(QStringLiteral("Requirements not met"), TV::BadgeTone::warning, this);
  titleLine->addWidget(blocked_);
  titleLine->addStretch(1);
  left->addLayout(titleLine);
  size_ = textLabel(QString(), TV::Face::text, 11, TV::Weight::regular, TV::text3, this);
  size_->setObjectName(QStringLiteral("size"));
  left->addWidget(size_);
  summary_ = wrapping(textLabel(QString(), TV::Face::text, 11, TV::Weight::regular, TV::text3, this));
  summary_->setObjectName(QStringLiteral("resources"));
  left->addWidget(summary_);
  reason_ = wrapping(textLabel(QString(), TV::Face::text, 10.5, TV::Weight::regular, TV::text3, this));
  reason_->setObjectName(QStringLiteral("reason"));
  left->addWidget(reason_);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progress"));
  // A thousand steps let the bar move by tenths of a percent; present() scales the 0 to 1 fraction
  // to this range.
  progress_->setRange(0, 1000);
  progress_->setTextVisible(false);
  progress_->setMaximumWidth(220);
  progress_->setFixedHeight(6);
  progress_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; margin-top: 2px; }"
                                          "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                               .arg(css(TV::panel2), css(TV::blue)));
  left->addWidget(progress_);
  error_ = wrapping(textLabel(QString(), TV::Face::text, 10.5, TV::Weight::regular, TV::negative, this));
  error_->setObjectName(QStringLiteral("error"));
  left->addWidget(error_);
  outer->addLayout(left, 1);

  auto* right = new QVBoxLayout;
  right->setSpacing(8);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  actions->addStretch(1);
  downloading_ = textLabel(QStringLiteral("Downloading\u2026"), TV::Face::mono, 10.5, TV::Weight::regular, TV::text3, this);
  downloading_->setObjectName(QStringLiteral("downloading"));
  actions->addWidget(downloading_);
  download_ = button(QStringLiteral("Download"), ButtonStyle::primary, this);
  download_->setObjectName(QStringLiteral("download"));
  connect(download_, &QPushButton::clicked, this, [download = std::move(download)] { download(); });
  actions->addWidget(download_);
  remove_ = button(QStringLiteral("Remove"), ButtonStyle::destructive, this);
  remove_->setObjectName(QStringLiteral("remove"));
  connect(remove_, &QPushButton::clicked, this, [remove = std::move(remove)] { remove(); });
  actions->addWidget(remove_);
  right->addLayout(actions);
  auto* autoLine = new QHBoxLayout;
  autoLine->setSpacing(6);
  autoLine->addStretch(1);
  autoLine->addWidget(textLabel(QStringLiteral("Auto-download"), TV::Face::text, 10.5, TV::Weight::regular, TV::text3, this));
  switch_ = new QCheckBox(this);
  switch_->setObjectName(QStringLiteral("autoDownload"));
  // Listens to clicked rather than toggled: present() sets the box with setChecked(), which emits
  // toggled but not clicked, so drawing the state is never mistaken for a choice by the owner.
  connect(switch_, &QCheckBox::clicked, this, [autoDownload = std::move(autoDownload)](bool on) { autoDownload(on); });
  autoLine->addWidget(switch_);
  right->addLayout(autoLine);
  right->addStretch(1);
  outer->addLayout(right, 0);
}

// Sets every part on each call, including the hidden ones, so nothing from an earlier state
// lingers when an error, a block reason or a progress value goes away.
void ModelRowWidget::present(const ModelRowView& row) {
  // The prefix also keeps a row's name from ever equaling "rule", the name by which relist() picks
  // out the separators to delete.
  setObjectName(QStringLiteral("model-") + qtText(row.id));
  title_->setText(qtText(row.title));
  setLabelColor(title_, row.blockReason ? TV::text3 : TV::text);
  family_->setText(qtText(row.family));
  downloaded_->setVisible(row.state == ModelRowView::State::downloaded);
  partial_->setVisible(row.state == ModelRowView::State::partial);
  blocked_->setVisible(row.blockReason.has_value());
  size_->setText(qtText(row.sizeLine));
  summary_->setText(qtText(row.resourceSummary));
  reason_->setText(row.blockReason ? qtText(*row.blockReason) : QString());
  reason_->setVisible(row.blockReason.has_value());
  progress_->setVisible(row.progress.has_value());
  // Adding 0.5 before the cast rounds to the nearest step: 0.4567 gives 457.2 and becomes 457,
  // where plain truncation would give 456. With no progress the hidden bar goes back to 0, so the
  // next download doesn't open on an old value.
  progress_->setValue(static_cast<int>(row.progress.value_or(0) * 1000.0 + 0.5));
  error_->setText(row.error ? qtText(*row.error) : QString());
  error_->setVisible(row.error.has_value());
  downloading_->setVisible(row.progress.has_value());
  download_->setVisible(row.showDownload);
  download_->setEnabled(row.downloadEnabled);
  // The tooltip repeats the block reason on the button itself and is cleared once the model is no
  // longer blocked.
  download_->setToolTip(row.blockReason ? qtText(*row.blockReason) : QString());
  remove_->setVisible(row.showRemove);
  remove_->setEnabled(row.removeEnabled);
  switch_->setChecked(row.autoDownloadOn);
  switch_->setEnabled(row.switchEnabled);
  switch_->setAccessibleName(qtText(row.switchName));
  switch_->setAccessibleDescription(qtText(row.switchHint));
}

// Reads the badges in their on-screen order. A downloaded model that isn't blocked gives two
// entries, its family and the downloaded badge.
QStringList ModelRowWidget::badges() const {
  QStringList out;
  for (Badge* badge : {family_, downloaded_, partial_, blocked_}) {
    // isVisibleTo() asks whether the badge would show if the row did, so the answer is right even
    // while the page or its window is hidden; isVisible() would then be false for all of them.
    if (badge->isVisibleTo(this)) out << badge->text();
  }
  return out;
}

// The order matters here: the pane comes first because buildSegments() reads its items, and
// redraw() comes last because it touches the widgets made by all the build steps.
ModelsPage::ModelsPage(QWidget* parent, Hooks hooks) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("modelsPage"));
  if (hooks_.services) {
    // Each change is drawn once on the windows' thread, however many arrive before it.
    QPointer<ModelsPage> page(this);
    // The callback holds a guarded pointer and a shared flag instead of `this`, so a call that
    // comes after the page is gone still finds a valid flag and draws nothing. As it only queues
    // work, a change reported during construction can't reach redraw() before the widgets exist.
    pane_ = ModelsPane::make(
        hooks_.services,
        [page, queued = redrawQueued_] {
          // exchange() returns the previous value, so only the first of several changes queues a
          // redraw. If five arrive before the event loop runs, the first finds false and posts,
          // and the other four find true and return.
          if (queued->exchange(true)) return;
          // The application object is the target rather than the page, since the page may be
          // destroyed before the queued call runs.
          QMetaObject::invokeMethod(
              qApp,
              [page, queued] {
                // Cleared before drawing, not after: a change that arrives during redraw() then
                // queues another pass. Clearing it afterwards could lose that change and leave the
                // page stale.
                queued->store(false);
                if (page) page->redraw();
              },
              Qt::QueuedConnection);
        },
        hooks_.saveRoutineConfig);
  }
  auto* content = new QWidget(this);
  content->setMaximumWidth(900);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);
  column->addWidget(buildHeader());
  column->addWidget(buildSummary());
  column->addWidget(buildFilterBar());
  auto* card = new Card(content, 18, TV::panel, 12);
  card->setObjectName(QStringLiteral("modelList"));
  listCard_ = card;
  // The cast is unchecked and relies on Card using a vertical box layout for its content;
  // buildSummary() relies on the same.
  list_ = static_cast<QVBoxLayout*>(card->contentLayout());
  list_->setSpacing(0);
  empty_ = textLabel(QStringLiteral("No models match."), TV::Face::text, 12.5, TV::Weight::regular, TV::text3, card);
  empty_->setObjectName(QStringLiteral("noModels"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setContentsMargins(0, 24, 0, 24);
  // The label stays for the life of the page. relist() takes it out and puts it back first each
  // time, and shows it only when no model is listed.
  list_->addWidget(empty_);
  column->addWidget(card);
  column->addStretch(1);
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->addWidget(scrollingPage(content, this));
  redraw();
}

QWidget* ModelsPage::buildHeader() {
  auto* header = new QWidget(this);
  auto* column = new QVBoxLayout(header);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(eyebrow(QStringLiteral("MODELS"), TV::text3, header));
  title_ = textLabel(modelsOffersLanguages() ? QStringLiteral("Models and language packs") : QStringLiteral("Models"),
                     TV::Face::text, 22, TV::Weight::medium, TV::text, header);
  title_->setObjectName(QStringLiteral("title"));
  column->addWidget(title_);
  return header;
}

QWidget* ModelsPage::buildSummary() {
  auto* card = new Card(this, 18, TV::panel, 12);
  card->setObjectName(QStringLiteral("diskUsage"));
  auto* column = static_cast<QVBoxLayout*>(card->contentLayout());
  column->setSpacing(12);

  auto* top = new QWidget(card);
  auto* topRow = modelsRow(top, 8);
  topRow->addWidget(eyebrow(QStringLiteral("DISK USAGE"), TV::text3, top));
  topRow->addStretch(1);
  overBudget_ = new Badge(QStringLiteral("Over budget"), TV::BadgeTone::warning, top);
  topRow->addWidget(overBudget_);
  column->addWidget(top);

  auto* figures = new QWidget(card);
  auto* figuresRow = modelsRow(figures, 6);
  total_ = textLabel(QString(), TV::Face::text, 22, TV::Weight::medium, TV::text, figures);
  total_->setObjectName(QStringLiteral("total"));
  figuresRow->addWidget(total_, 0, Qt::AlignBaseline);
  cachedItems_ = textLabel(QString(), TV::Face::text, 12, TV::Weight::regular, TV::text3, figures);
  cachedItems_->setObjectName(QStringLiteral("cachedItems"));
  figuresRow->addWidget(cachedItems_, 0, Qt::AlignBaseline);
  figuresRow->addStretch(1);
  column->addWidget(figures);

  column->addWidget(wrapping(textLabel(
      QStringLiteral("Models download on first use or when you ask below. Interrupted transfers retry automatically. "
                     "Disk totals include legacy caches and this build's pinned execution snapshots; older "
                     "unrecognized snapshots are not included."),
      TV::Face::text, 11.5, TV::Weight::regular, TV::text3, card)));

  // Text and button share one holder widget so that redraw() can hide them together and the card
  // closes the gap. The free-up-space row below is built the same way.
  unavailableRow_ = new QWidget(card);
  auto* unavailableRow = modelsRow(unavailableRow_, 10);
  unavailable_ = wrapping(textLabel(QString(), TV::Face::text, 11, TV::Weight::regular, TV::text3, unavailableRow_));
  unavailable_->setObjectName(QStringLiteral("unavailable"));
  unavailableRow->addWidget(unavailable_, 1);
  removeUnavailable_ = button(QStringLiteral("Remove unavailable cache"), ButtonStyle::destructive, unavailableRow_);
  removeUnavailable_->setObjectName(QStringLiteral("removeUnavailable"));
  connect(removeUnavailable_, &QPushButton::clicked, this, [this] {
    if (pane_) pane_->removeUnavailableCache();
  });
  unavailableRow->addWidget(removeUnavailable_);
  column->addWidget(unavailableRow_);

  auto* divider = new QWidget(card);
  auto* dividerColumn = new QVBoxLayout(divider);
  dividerColumn->setContentsMargins(0, 4, 0, 4);
  dividerColumn->addWidget(rule(divider));
  column->addWidget(divider);

  removalMessage_ = wrapping(textLabel(QString(), TV::Face::text, 11, TV::Weight::regular, TV::text3, card));
  removalMessage_->setObjectName(QStringLiteral("removalMessage"));
  column->addWidget(removalMessage_);

  auto* budgetRow = new QWidget(card);
  auto* budgetLine = modelsRow(budgetRow, 12);
  auto* budgetTexts = new QVBoxLayout;
  budgetTexts->setSpacing(2);
  budgetTexts->addWidget(textLabel(QStringLiteral("Storage budget"), TV::Face::text, 12.5, TV::Weight::medium, TV::text, budgetRow));
  budgetCaption_ = wrapping(textLabel(QString(), TV::Face::text, 11, TV::Weight::regular, TV::text3, budgetRow));
  budgetCaption_->setObjectName(QStringLiteral("budgetCaption"));
  budgetTexts->addWidget(budgetCaption_);
  budgetLine->addLayout(budgetTexts, 1);
  budget_ = new QComboBox(budgetRow);
  budget_->setObjectName(QStringLiteral("budget"));
  budget_->setFixedWidth(130);
  // Each entry carries its size in gigabytes as item data. The pick handler reads that number by
  // index, and redraw() finds the entry by the same number, so the labels and their order can
  // change freely.
  for (const auto& choice : budgetChoices()) budget_->addItem(qtText(choice.label), choice.gigabytes);
  // activated is emitted for the owner's picks only, not for the setCurrentIndex() in redraw(), so
  // showing the saved budget doesn't save it again.
  connect(budget_, &QComboBox::activated, this, [this](int index) {
    if (pane_) pane_->setBudget(budget_->itemData(index).toInt());
  });
  budgetLine->addWidget(budget_);
  column->addWidget(budgetRow);

  freeUpSpaceRow_ = new QWidget(card);
  auto* freeLine = modelsRow(freeUpSpaceRow_, 8);
  freeLine->addStretch(1);
  freeUpSpace_ = button(QStringLiteral("Free up space"), ButtonStyle::ghost, freeUpSpaceRow_);
  freeUpSpace_->setObjectName(QStringLiteral("freeUpSpace"));
  connect(freeUpSpace_, &QPushButton::clicked, this, [this] {
    if (pane_) pane_->freeUpSpace();
  });
  freeLine->addWidget(freeUpSpace_);
  column->addWidget(freeUpSpaceRow_);
  return card;
}

QWidget* ModelsPage::buildFilterBar() {
  auto* bar = new QWidget(this);
  auto* row = modelsRow(bar, 10);
  row->addWidget(buildSearchField(bar), 1);
  row->addWidget(buildSegments(bar));
  row->addStretch(1);
  return bar;
}

QWidget* ModelsPage::buildSearchField(QWidget* bar) {
  auto* field = new QWidget(bar);
  field->setObjectName(QStringLiteral("searchField"));
  field->setMaximumWidth(260);
  // The id selector keeps the border and background on the frame itself; without it the icon and
  // the input inside would take them too.
  field->setStyleSheet(QStringLiteral("#searchField { background: %1; border: 1px solid %2; border-radius: 6px; }")
                           .arg(css(TV::panel2), css(TV::line)));
  auto* fieldRow = modelsRow(field, 6);
  fieldRow->setContentsMargins(10, 7, 10, 7);
  fieldRow->addWidget(symbolLabel("magnifier", TV::text3, 11, field));
  search_ = new QLineEdit(field);
  search_->setObjectName(QStringLiteral("search"));
  search_->setPlaceholderText(QStringLiteral("Search models\u2026"));
  // Must be set before the minimum width is measured below, because the placeholder's width
  // depends on this font.
  search_->setFont(ui::font(TV::Face::text, 12.5, TV::Weight::regular));
  search_->setFrame(false);
  search_->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: transparent; border: none; }").arg(css(TV::text)));
  // Room for the whole placeholder and a little of what is typed past it.
  search_->setMinimumWidth(search_->fontMetrics().horizontalAdvance(search_->placeholderText()) + 16);
  // textChanged also covers text set or cleared from code, so the list follows the field either
  // way. The query is passed on as typed, spaces included, and what counts as a match is left to
  // filteredItems().
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    query_ = text.toStdString();
    redraw();
  });
  fieldRow->addWidget(search_, 1);
  return field;
}

QWidget* ModelsPage::buildSegments(QWidget* bar) {
  auto* holder = new QWidget(bar);
  holder->setObjectName(QStringLiteral("filters"));
  auto* segments = modelsRow(holder, 0);
  filters_ = new QButtonGroup(bar);
  filters_->setExclusive(true);
  // The segments are made once from the items the pane has now; a later change of its items
  // doesn't add or remove a filter.
  const auto offered = pane_ ? pane_->items() : std::vector<ModelCatalogItem>{};
  for (const ModelsFilter filter : ModelsPaneRules::availableFilters(offered, GeneratedOfferingPolicy::offeredWorkloadIDs())) {
    auto* segment = new QPushButton(qtText(label(filter)), holder);
    segment->setObjectName(QStringLiteral("filter-") + qtText(label(filter)));
    segment->setCheckable(true);
    segment->setChecked(filter == filter_);
    segment->setFont(ui::font(TV::Face::text, 12, TV::Weight::medium));
    segment->setStyleSheet(modelsSegmentStyle());
    segment->setCursor(Qt::PointingHandCursor);
    // The filter's enum value serves as the button id, which the click handler casts back to a
    // filter and filterButton() uses to look the button up.
    filters_->addButton(segment, static_cast<int>(filter));
    segments->addWidget(segment);
  }
  connect(filters_, &QButtonGroup::idClicked, this, [this](int id) {
    filter_ = static_cast<ModelsFilter>(id);
    redraw();
  });
  return holder;
}

// Null when the filter has no segment, as with languages in a build that offers no translation.
QAbstractButton* ModelsPage::filterButton(ModelsFilter filter) const { return filters_->button(static_cast<int>(filter)); }

ModelRowWidget* ModelsPage::row(const std::string& id) const {
  // rows_ also keeps the hidden widgets of models that were filtered out, so finding one there
  // doesn't mean it is on the page; listed_ decides.
  if (std::find(listed_.begin(), listed_.end(), id) == listed_.end()) return nullptr;
  const auto found = rows_.find(id);
  return found == rows_.end() ? nullptr : found->second;
}

// Snapshots can arrive for reasons that don't concern this page, so the pane is told only when the
// run settings or the number of active tasks differ, or on the first snapshot. Nothing is drawn
// here; that is left to the pane's change callback.
void ModelsPage::showSnapshot(const ShellSnapshot& snapshot) {
  // Compared before the members are overwritten below; the other way round, only the first
  // snapshot would ever count as a change.
  const bool changed = !seenSnapshot_ || !(snapshot.routineConfig == config_) || snapshot.activeTasks != activeTasks_;
  seenSnapshot_ = true;
  config_ = snapshot.routineConfig;
  activeTasks_ = snapshot.activeTasks;
  if (changed && pane_) pane_->follow(config_, activeTasks_);
}

void ModelsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each time the page comes on screen: the settings of the moment and every status afresh.
  if (pane_) pane_->appeared(config_, activeTasks_);
}

// Brings the card in line with `items` while reusing row widgets: a row is created the first time
// its model is listed, hidden when filtered out and shown again later. It fills in no contents, so
// redraw() must present the rows afterwards.
void ModelsPage::relist(const std::vector<ModelCatalogItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id());
  // The usual case, such as a progress step, leaves the list as it is and skips the rebuild. The
  // test on rows_ lets the very first call through even with no items, when both id lists are
  // empty, so that the empty label gets its visibility.
  if (ids == listed_ && !rows_.empty()) return;
  // Take every row and rule out of the card, then put back the listed ones in order.
  while (list_->count() > 0) {
    // takeAt() hands over the layout item but leaves the widget alone, so the item is deleted
    // below while the widget remains a child of the card.
    QLayoutItem* item = list_->takeAt(0);
    if (QWidget* widget = item->widget(); widget != nullptr && widget != empty_) {
      if (widget->objectName() == QStringLiteral("rule")) {
        // Separators are made anew on every rebuild, so old ones are destroyed. Rows are only
        // hidden, as rows_ still points to them.
        widget->deleteLater();
      } else {
        widget->hide();
      }
    }
    delete item;
  }
  list_->addWidget(empty_);
  empty_->setVisible(ids.empty());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    // A reference into the map: for an unknown id it is a new null entry, and assigning the widget
    // below stores it there. The card is the widget's parent and owns it.
    ModelRowWidget*& row = rows_[id];
    if (row == nullptr) {
      // The callbacks capture `id` by value, because the string it refers to belongs to `ids`,
      // which is moved away at the end, while the row lives on.
      row = new ModelRowWidget(
          listCard_, [this, id] { if (pane_) pane_->download(id); },
          [this, id] {
            // The removal is told the row's auto-download value as drawn.
            if (ModelRowWidget* shown = this->row(id); shown && pane_) pane_->remove(id, shown->autoDownload()->isChecked());
          },
          [this, id](bool on) { if (pane_) pane_->setAutoDownload(id, on); });
    }
    list_->addWidget(row);
    // Needed for reused rows, which were hidden when the card was emptied.
    row->setVisible(true);
    // A separator goes between rows but not after the last. Three models give the empty label,
    // then row, rule, row, rule, row: six layout items.
    if (i + 1 < ids.size()) {
      QWidget* line = rule(listCard_);
      line->setObjectName(QStringLiteral("rule"));
      list_->addWidget(line);
    }
  }
  listed_ = std::move(ids);
}

// Works from one copy of the pane's state, so the summary, the filter and all rows describe the
// same moment even if the pane changes meanwhile. Must run on the windows' thread, as it touches
// widgets.
void ModelsPage::redraw() {
  const ModelsPaneState state = pane_ ? pane_->state() : ModelsPaneState{};
  const std::vector<ModelCatalogItem> none;
  const ModelsSummaryView summary = summaryView(state, pane_ ? pane_->cacheItems() : none);
  total_->setText(qtText(summary.total));
  cachedItems_->setText(qtText(summary.cachedItems));
  overBudget_->setVisible(summary.overBudget);
  unavailableRow_->setVisible(summary.unavailableText.has_value());
  unavailable_->setText(qtText(summary.unavailableText.value_or("")));
  removeUnavailable_->setEnabled(summary.removalButtonsEnabled);
  removalMessage_->setVisible(summary.removalMessage.has_value());
  removalMessage_->setText(qtText(summary.removalMessage.value_or("")));
  budgetCaption_->setText(qtText(summary.budgetCaption));
  // findData() gives -1 for a budget that isn't among the choices; the picker then keeps its
  // current entry rather than going blank.
  if (const int index = budget_->findData(summary.budgetSelection); index >= 0) budget_->setCurrentIndex(index);
  freeUpSpaceRow_->setVisible(summary.showFreeUpSpace);
  freeUpSpace_->setText(qtText(summary.freeUpSpaceTitle));
  freeUpSpace_->setEnabled(summary.removalButtonsEnabled);

  // The statuses are passed along because the downloaded filter depends on them and not on the
  // catalogue item alone.
  const auto items = pane_ ? ModelsPaneRules::filteredItems(pane_->items(), filter_, query_, state.statuses)
                           : std::vector<ModelCatalogItem>{};
  relist(items);
  // at() can't miss, since relist() has just made sure that each of these items has a row. The
  // pane is used without a check because `items` is empty when there is none, so the loop body
  // doesn't run.
  for (const auto& item : items) rows_.at(item.id())->present(rowView(item, state, pane_->blockReason(item, state)));
}

}  // namespace tolvane::ui
