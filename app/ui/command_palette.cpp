/*
 * Builds and drives a searchable command overlay. The query is filtered by WindowModel into
 * filtered_, a flat list of indexes into paletteCommands(), and rebuild() turns that into grouped
 * rows. cursor_, filtered_ and rows_ share the same flat positions, so they must change together.
 * Hovering, arrow keys and a new query move the highlight through highlight(); a click and Return
 * both end in runAt(), which calls the command's hook and then dismiss. The palette does not hide
 * itself: closing is left to the dismiss hook.
 */
#include "app/ui/command_palette.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>

#include "app/ui/theme.h"

namespace tolvane::ui {

namespace {

// One command row; hovering highlights it, a click runs it.
class PaletteRow : public QWidget {
 public:
  PaletteRow(QWidget* parent, const WindowModel::PaletteCommand& command, std::function<void()> hovered,
             std::function<void()> clicked)
      : QWidget(parent), hovered_(std::move(hovered)), clicked_(std::move(clicked)) {
    setObjectName(QString::fromStdString(command.id));
    setAccessibleName(QString::fromStdString(command.title));
    setAccessibleDescription(QString::fromStdString(command.subtitle));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 9, 16, 9);
    row->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(textLabel(QString::fromStdString(command.title), TV::Face::text, 13, TV::Weight::regular, TV::text, this));
    // Without a subtitle the row is one line high instead of keeping room for an empty label.
    if (!command.subtitle.empty()) {
      texts->addWidget(
          textLabel(QString::fromStdString(command.subtitle), TV::Face::text, 11, TV::Weight::regular, TV::text3, this));
    }
    row->addLayout(texts);
    row->addStretch(1);
    marker_ = textLabel(QString::fromUtf8("\xE2\x86\xB5"), TV::Face::mono, 11, TV::Weight::regular, TV::text3, this);
    row->addWidget(marker_);
    setActive(false);
  }
  // The highlight has two parts, the marker and the tinted background; the second is drawn from
  // active_, hence the update().
  void setActive(bool active) {
    active_ = active;
    marker_->setVisible(active);
    update();
  }
  bool active() const { return active_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!active_) return;
    QPainter painter(this);
    painter.fillRect(rect(), color(TV::withAlpha(TV::blue, 0.1)));
  }
  // Hovering moves the shared cursor, so mouse and keys never show two highlights. Leaving a row
  // changes nothing: the last one stays highlighted.
  void enterEvent(QEnterEvent*) override {
    if (hovered_) hovered_();
  }
  // Acts on release and only inside the row, so a press can be called off by dragging away before
  // letting go.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked_) clicked_();
  }

 private:
  std::function<void()> hovered_;
  std::function<void()> clicked_;
  QLabel* marker_ = nullptr;
  bool active_ = false;
};

// The panel swallows clicks that miss a row, so they do not reach the backdrop.
class PalettePanel : public QFrame {
 public:
  using QFrame::QFrame;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color(TV::line), 1));
    painter.setBrush(color(TV::panel));
    // A 1-pixel pen is centred on its path. The half-pixel inset puts the line on whole pixels
    // inside the widget: at a width of 620 the path runs from 0.5 to 619.5.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
  }
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
};

}  // namespace

CommandPalette::CommandPalette(QWidget* parent, Hooks hooks) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("commandPalette"));
  setAccessibleName(QStringLiteral("Command palette"));
  auto* outer = new QVBoxLayout(this);
  // The stretches above and below share the height left after this margin, so the panel sits 40
  // pixels under the middle: in a height of 800 a panel of 400 starts at 80 + 160 = 240, not 200.
  outer->setContentsMargins(0, 80, 0, 0);
  outer->addStretch(1);

  panel_ = new PalettePanel(this);
  panel_->setFixedWidth(620);
  elevate(panel_, TV::Elevation::Level::overlay);
  auto* column = new QVBoxLayout(panel_);
  // Keeps the search row and footer from painting over the panel's 1-pixel border.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);

  auto* searchRow = new QWidget(panel_);
  searchRow->setObjectName(QStringLiteral("searchRow"));
  searchRow->setAttribute(Qt::WA_StyledBackground);
  // The id selector keeps these rules off the labels and the field inside the row. The radius
  // repeats the panel's 14, or square corners would stick out over its rounded ones.
  searchRow->setStyleSheet(QStringLiteral("#searchRow { background: %1; border-top-left-radius: 14px; "
                                          "border-top-right-radius: 14px; border-bottom: 1px solid %2; }")
                               .arg(css(TV::panel2), css(TV::line)));
  auto* searchLayout = new QHBoxLayout(searchRow);
  searchLayout->setContentsMargins(16, 12, 16, 12);
  searchLayout->setSpacing(10);
  searchLayout->addWidget(symbolLabel("magnifier", TV::text3, 15, searchRow));
  search_ = new QLineEdit(searchRow);
  search_->setObjectName(QStringLiteral("paletteSearch"));
  search_->setAccessibleName(QStringLiteral("Search commands"));
  search_->setPlaceholderText(QString::fromUtf8("Type a command\xE2\x80\xA6"));
  search_->setFont(ui::font(TV::Face::text, 15));
  search_->setFrame(false);
  search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; border: none; }").arg(css(TV::text)));
  // The field holds the focus while the palette is used, so eventFilter() must see the arrows,
  // Return and Escape before the field does.
  search_->installEventFilter(this);
  searchLayout->addWidget(search_, 1);
  auto* escape = textLabel(QStringLiteral("ESC"), TV::Face::mono, 10, TV::Weight::regular, TV::text4, searchRow);
  escape->setContentsMargins(6, 2, 6, 2);
  escape->setStyleSheet(QStringLiteral("QLabel { background: %1; border: none; border-radius: 4px; }").arg(css(TV::panel)));
  searchLayout->addWidget(escape);
  column->addWidget(searchRow);

  auto* scroll = new QScrollArea(panel_);
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the list take the viewport's width; beyond the maximum height set next, it scrolls.
  scroll->setWidgetResizable(true);
  scroll->setMaximumHeight(420);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  list_ = new QWidget(scroll);
  list_->setStyleSheet(QStringLiteral("background: transparent;"));
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 6);
  listLayout_->setSpacing(0);
  scroll->setWidget(list_);
  column->addWidget(scroll);

  auto* footer = new QWidget(panel_);
  footer->setObjectName(QStringLiteral("paletteFooter"));
  footer->setAttribute(Qt::WA_StyledBackground);
  footer->setStyleSheet(QStringLiteral("#paletteFooter { background: %1; border-top: 1px solid %2; "
                                       "border-bottom-left-radius: 14px; border-bottom-right-radius: 14px; }")
                            .arg(css(TV::panel2), css(TV::line)));
  auto* footerLayout = new QHBoxLayout(footer);
  footerLayout->setContentsMargins(16, 10, 16, 10);
  footerLayout->addWidget(textLabel(qtText(WindowModel::kPaletteHint), TV::Face::mono, 10, TV::Weight::regular, TV::text4, footer));
  footerLayout->addStretch(1);
  footerLayout->addWidget(textLabel(QStringLiteral("Ctrl+K"), TV::Face::mono, 10, TV::Weight::regular, TV::text4, footer));
  column->addWidget(footer);

  outer->addWidget(panel_, 0, Qt::AlignHCenter);
  outer->addStretch(1);
  // Typing highlights the first match, so Return acts on it without an
  // arrow press (a hovered row or arrow steps may have left the cursor past
  // the end of the narrowed list).
  connect(search_, &QLineEdit::textChanged, this, [this] {
    // Must be set before rebuild(), which ends by highlighting cursor_.
    cursor_ = 0;
    rebuild();
  });
  rebuild();
}

void CommandPalette::open() {
  // clear() signals a change only if there was text. With an already empty field nothing would
  // reset the cursor or the rows, so both are done here as well.
  search_->clear();
  cursor_ = 0;
  rebuild();
  show();
  raise();
  // Comes after show(), so that the field is visible when it takes the keyboard.
  search_->setFocus(Qt::PopupFocusReason);
}

void CommandPalette::rebuild() {
  const std::string query = search_->text().toStdString();
  filtered_ = WindowModel::filterPalette(query);
  // Rows go at once (never from inside a row's own event): the list is rebuilt
  // on typing and on opening only.
  while (QLayoutItem* item = listLayout_->takeAt(0)) {
    // takeAt() hands over the layout item but not its widget, which still belongs to list_, so
    // both are deleted. The closing stretch has no widget, and deleting null does nothing.
    delete item->widget();
    delete item;
  }
  // The old pointers dangle after the loop above. Slots are filled by position below, since the
  // groups need not follow the flat order.
  rows_.assign(filtered_.size(), nullptr);
  if (filtered_.empty()) {
    auto* none = textLabel(qtText(WindowModel::kNoMatches), TV::Face::text, 13, TV::Weight::regular, TV::text3, list_);
    none->setObjectName(QStringLiteral("noMatches"));
    none->setContentsMargins(20, 20, 20, 20);
    listLayout_->addWidget(none);
    // Qt keeps a child added to an already visible parent hidden until it is shown, which matters
    // when typing rebuilds an open palette.
    none->show();
  }
  for (const auto& [group, members] : WindowModel::groupPalette(filtered_)) {
    auto* heading = textLabel(QString::fromStdString(group).toUpper(), TV::Face::mono, 10, TV::Weight::medium, TV::text4, list_);
    heading->setObjectName(QStringLiteral("group"));
    heading->setContentsMargins(16, 12, 16, 4);
    listLayout_->addWidget(heading);
    heading->show();
    for (const auto index : members) {
      // Turns a command index into its flat position: with filtered_ holding 4, 7, 9, index 7
      // gives position 1. The row's callbacks capture the position, because highlight() and
      // runAt() expect that.
      const auto position = static_cast<int>(std::find(filtered_.begin(), filtered_.end(), index) - filtered_.begin());
      auto* row = new PaletteRow(
          list_, WindowModel::paletteCommands()[index], [this, position] { highlight(position); },
          [this, position] { runAt(position); });
      rows_[static_cast<std::size_t>(position)] = row;
      listLayout_->addWidget(row);
      row->show();
    }
  }
  // Takes up spare height, so a short list stays at the top.
  listLayout_->addStretch(1);
  // The new rows start inactive, so the highlight has to be applied again.
  highlight(cursor_);
}

void CommandPalette::highlight(int position) {
  cursor_ = position;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // The header knows rows as plain QWidget, as PaletteRow is local to this file. The cast and
    // the call rely on rebuild() having filled every slot with a PaletteRow.
    static_cast<PaletteRow*>(rows_[i])->setActive(static_cast<int>(i) == cursor_);
  }
}

void CommandPalette::runAt(int position) {
  // With no matches cursor_ is 0 and the list is empty, so Return ends here and the palette stays
  // open.
  if (position < 0 || position >= static_cast<int>(filtered_.size())) return;
  const auto& command = WindowModel::paletteCommands()[filtered_[static_cast<std::size_t>(position)]];
  using A = WindowModel::PaletteAction;
  switch (command.action) {
    case A::page:
      // The page is optional; a page command without one just closes the palette.
      if (hooks_.selectPage && command.page) hooks_.selectPage(*command.page);
      break;
    case A::checkUpdates:
      if (hooks_.checkUpdates) hooks_.checkUpdates();
      break;
    case A::openDocs:
      if (hooks_.openUrl) hooks_.openUrl(WindowModel::docsUrl());
      break;
    case A::feedback:
      if (hooks_.post) hooks_.post(QStringLiteral("tv.openFeedback"));
      break;
    case A::shortcuts:
      if (hooks_.post) hooks_.post(QStringLiteral("tv.showShortcuts"));
      break;
    case A::about:
      if (hooks_.post) hooks_.post(QStringLiteral("tv.showAbout"));
      break;
    case A::signOut:
      if (hooks_.signOut) hooks_.signOut();
      break;
  }
  // Runs after the action for every command, even when the hook for that action is not set.
  if (hooks_.dismiss) hooks_.dismiss();
}

void CommandPalette::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.55));
}

void CommandPalette::mousePressEvent(QMouseEvent* event) {
  // A click on the backdrop (outside the panel) closes the palette.
  if (!panel_->geometry().contains(event->position().toPoint()) && hooks_.dismiss) hooks_.dismiss();
}

bool CommandPalette::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const int count = static_cast<int>(filtered_.size());
    switch (key->key()) {
      case Qt::Key_Down:
        // Steps through the flat filtered order, stopping at either end; a
        // cursor left past a narrowed list comes back to its last command.
        if (count > 0) highlight(std::min(std::max(cursor_ + 1, 0), count - 1));
        return true;
      case Qt::Key_Up:
        // Also pulls back a cursor beyond the list: 5 with three commands becomes 4, then 2. The
        // count check is needed because std::clamp is undefined when its upper bound, here -1, is
        // below the lower.
        if (count > 0) highlight(std::clamp(cursor_ - 1, 0, count - 1));
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter: runAt(cursor_); return true;
      case Qt::Key_Escape:
        if (hooks_.dismiss) hooks_.dismiss();
        // Returning true keeps the key from the field; other keys pass on below and edit the
        // query.
        return true;
      default: break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tolvane::ui
