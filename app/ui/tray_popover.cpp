/*
 * Builds the popup's widgets once and later changes what they show; the task rows are the
 * exception, made anew on each update. The signed-out and signed-in blocks sit in one column, and
 * update() shows one of them according to the snapshot. Data comes in through update(), which ends
 * by fitting the height; popUp() fits it again, places the window and shows it. Button presses
 * leave through the hooks, each tested first because calling an empty std::function throws.
 */
#include "app/ui/tray_popover.h"

#include <algorithm>

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "app/ui/sheets.h"
#include "app/ui/theme.h"

namespace tolvane::ui {

namespace {

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(css(TV::line)));
  return line;
}

// The font is set after button() returns, so it replaces whatever font the style gave.
QPushButton* plainButton(const QString& title, QWidget* parent) {
  auto* made = button(title, ButtonStyle::plain, parent);
  made->setFont(ui::font(TV::Face::text, 11));
  return made;
}

}  // namespace

// A top-level window without a parent, so its owner has to delete it. Qt::Popup makes it close on
// a press outside it. The divider and the quit row are added to the column itself, not to either
// block, and so stay visible signed in or out.
TrayPopover::TrayPopover(Hooks hooks, std::string appVersion)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), hooks_(std::move(hooks)), appVersion_(std::move(appVersion)) {
  setObjectName(QStringLiteral("trayPopover"));
  setWindowTitle(QStringLiteral("Tolvane tray popup"));
  setAccessibleName(QStringLiteral("Tolvane"));
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 12);
  column->setSpacing(12);

  buildSignedOut();
  column->addWidget(signedOut_);

  buildSignedIn();
  column->addWidget(signedIn_);

  column->addWidget(divider(this));
  column->addWidget(buildQuitRow());
  // Has to come last: update() uses the labels, buttons and layouts built above without checking
  // for null. The default snapshot gives them a consistent state until a real one arrives.
  update(ShellSnapshot{});
}

// Signed out: the header, one sentence and the way to the window.
void TrayPopover::buildSignedOut() {
  signedOut_ = new QWidget(this);
  signedOut_->setObjectName(QStringLiteral("signedOut"));
  auto* prompt = new QVBoxLayout(signedOut_);
  prompt->setContentsMargins(0, 0, 0, 0);
  prompt->setSpacing(12);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(new NetworkLogo(20, NetworkLogo::Mode::colored, signedOut_));
  header->addWidget(textLabel(QStringLiteral("Tolvane"), TV::Face::text, 13, TV::Weight::medium, TV::text, signedOut_));
  header->addStretch(1);
  prompt->addLayout(header);
  prompt->addWidget(textLabel(qtText(WindowModel::kSignInPrompt), TV::Face::text, 12, TV::Weight::regular, TV::text2, signedOut_));
  auto* openApp = button(QStringLiteral("Open app"), ButtonStyle::primary, signedOut_);
  // A fixed policy keeps the button at its hinted size instead of letting the column stretch it.
  openApp->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(openApp, &QPushButton::clicked, this, [this] { open(AppRouter::Page::dashboard); });
  prompt->addWidget(openApp, 0, Qt::AlignLeft);
}

// The three builders append to the same column, so their call order is the order on screen:
// notice, status and figures, then tasks and actions.
void TrayPopover::buildSignedIn() {
  signedIn_ = new QWidget(this);
  signedIn_->setObjectName(QStringLiteral("signedIn"));
  auto* content = new QVBoxLayout(signedIn_);
  content->setContentsMargins(0, 0, 0, 0);
  content->setSpacing(14);

  buildUpdateNotice(content);
  buildStatusAndToday(content);
  buildTasksAndActions(content);
}

// The card is always built and takes up room only while update() shows it, which it does when the
// snapshot says an update is required.
void TrayPopover::buildUpdateNotice(QVBoxLayout* content) {
  auto* noticeCard = new Card(signedIn_, 12, TV::panel, 12);
  // notice_ is declared as a plain QWidget, so the local pointer keeps the Card type that
  // contentLayout() needs.
  notice_ = noticeCard;
  notice_->setObjectName(QStringLiteral("updateNotice"));
  noticeCard->contentLayout()->addWidget(eyebrow(QStringLiteral("Update required"), TV::text3, notice_));
  auto* noticeText = textLabel(QStringLiteral("Earnings are paused and no new jobs will be accepted until Tolvane updates."),
                               TV::Face::text, 11, TV::Weight::regular, TV::text2, notice_);
  // Wrapping makes the height depend on the width; fitHeight() asks the layout for its height at
  // kWidth for this reason.
  noticeText->setWordWrap(true);
  noticeCard->contentLayout()->addWidget(noticeText);
  noticeCard->contentLayout()->addWidget(textLabel(QStringLiteral("We'll remind you once each day until it installs."),
                                                   TV::Face::text, 10, TV::Weight::regular, TV::text3, notice_));
  auto* noticeButtons = new QHBoxLayout;
  noticeButtons->setSpacing(8);
  auto* retry = button(QStringLiteral("Retry"), ButtonStyle::primary, notice_);
  retry->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(retry, &QPushButton::clicked, this, [this] {
    if (hooks_.retryRequiredUpdate) hooks_.retryRequiredUpdate();
  });
  auto* download = button(QStringLiteral("Download page"), ButtonStyle::ghost, notice_);
  connect(download, &QPushButton::clicked, this, [this] {
    if (hooks_.openDownloadPage) hooks_.openDownloadPage();
  });
  noticeButtons->addWidget(retry);
  noticeButtons->addWidget(download);
  noticeButtons->addStretch(1);
  noticeCard->contentLayout()->addItem(noticeButtons);
  content->addWidget(notice_);

}

// Creates the status line and the four figures with empty text. The pointers kept here are what
// update() writes to, so a label added without a member would never change.
void TrayPopover::buildStatusAndToday(QVBoxLayout* content) {
  auto* status = new QHBoxLayout;
  status->setSpacing(10);
  // This colour is a starting value; update() sets both the colour and the pulse from the
  // connection status.
  dot_ = new Dot(TV::silver3, 8, false, signedIn_);
  status->addWidget(dot_, 0, Qt::AlignVCenter);
  auto* statusTexts = new QVBoxLayout;
  statusTexts->setSpacing(2);
  sentence_ = textLabel(QString(), TV::Face::text, 13, TV::Weight::medium, TV::text, signedIn_);
  sentence_->setObjectName(QStringLiteral("sentence"));
  statusTexts->addWidget(sentence_);
  reason_ = textLabel(QString(), TV::Face::text, 11, TV::Weight::regular, TV::text2, signedIn_);
  reason_->setObjectName(QStringLiteral("reason"));
  reason_->setWordWrap(true);
  statusTexts->addWidget(reason_);
  email_ = textLabel(QString(), TV::Face::mono, 10, TV::Weight::regular, TV::text3, signedIn_);
  statusTexts->addWidget(email_);
  status->addLayout(statusTexts, 1);
  content->addLayout(status);

  auto* today = new Card(signedIn_, 12, TV::panel, 12);
  today->setObjectName(QStringLiteral("today"));
  auto* statsRow = new QHBoxLayout;
  statsRow->setSpacing(12);
  // The order is a contract: update() fills stats_ by index, and stat() searches its own copy of
  // this list. A label moved or renamed here must change in both places.
  const char* labels[] = {"PAID", "AVG", "FAILED", "SCORE"};
  for (int i = 0; i < 4; ++i) {
    auto* cell = new QVBoxLayout;
    cell->setSpacing(2);
    cell->addWidget(eyebrow(QString::fromLatin1(labels[i]), TV::text3, today));
    stats_[i] = textLabel(QString(), TV::Face::mono, 13, TV::Weight::medium, TV::text, today);
    // The object name is built from the label: "PAID" gives "stat-paid".
    stats_[i]->setObjectName(QStringLiteral("stat-") + QString::fromLatin1(labels[i]).toLower());
    cell->addWidget(stats_[i]);
    // Equal stretch shares the row's spare width evenly among the four cells.
    statsRow->addLayout(cell, 1);
  }
  today->contentLayout()->addItem(statsRow);
  content->addWidget(today);

}

// Stacks the caption, the task rows and the line for the remaining tasks inside tasks_, so hiding
// that one widget hides them together. The action buttons below are outside it and stay when no
// task runs.
void TrayPopover::buildTasksAndActions(QVBoxLayout* content) {
  tasks_ = new QWidget(signedIn_);
  tasks_->setObjectName(QStringLiteral("activeTasks"));
  auto* tasksColumn = new QVBoxLayout(tasks_);
  tasksColumn->setContentsMargins(0, 0, 0, 0);
  tasksColumn->setSpacing(6);
  tasksCaption_ = eyebrow(QString(), TV::text3, tasks_);
  tasksColumn->addWidget(tasksCaption_);
  // Left empty here; update() fills it. Rows have a layout of their own so that they can be
  // cleared without touching the caption above or the "more" line below.
  taskRows_ = new QVBoxLayout;
  taskRows_->setSpacing(6);
  tasksColumn->addLayout(taskRows_);
  more_ = textLabel(QString(), TV::Face::text, 11, TV::Weight::regular, TV::text3, tasks_);
  more_->setObjectName(QStringLiteral("more"));
  tasksColumn->addWidget(more_);
  content->addWidget(tasks_);

  auto* actions = new QVBoxLayout;
  actions->setSpacing(8);
  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  auto* dashboard = button(QStringLiteral("Open Dashboard"), ButtonStyle::primary, signedIn_);
  connect(dashboard, &QPushButton::clicked, this, [this] { open(AppRouter::Page::dashboard); });
  first->addWidget(dashboard, 1);
  // The title is a starting value: update() replaces it and enables or disables the button by
  // status.
  pause_ = button(QStringLiteral("Pause"), ButtonStyle::ghost, signedIn_);
  pause_->setObjectName(QStringLiteral("pause"));
  connect(pause_, &QPushButton::clicked, this, [this] {
    if (hooks_.togglePause) hooks_.togglePause();
  });
  first->addWidget(pause_);
  actions->addLayout(first);
  auto* second = new QHBoxLayout;
  second->setSpacing(8);
  auto* account = button(QStringLiteral("Account"), ButtonStyle::ghost, signedIn_);
  account->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(account, &QPushButton::clicked, this, [this] { open(AppRouter::Page::settings); });
  auto* signOut = button(QStringLiteral("Sign out"), ButtonStyle::destructive, signedIn_);
  signOut->setObjectName(QStringLiteral("signOut"));
  signOut->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Goes through a confirmation instead of calling the sign-out hook directly.
  connect(signOut, &QPushButton::clicked, this, [this] { confirmSignOut(); });
  second->addWidget(account, 1);
  second->addWidget(signOut, 1);
  actions->addLayout(second);
  content->addLayout(actions);
}

// Returns the row for the constructor to add. It holds both a version button and a version label
// in the same spot; update() shows the button when an update is ready to install and the label
// otherwise.
QWidget* TrayPopover::buildQuitRow() {
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  // The escaped bytes are an ellipsis in UTF-8, so the string has to go through fromUtf8.
  auto* preferences = plainButton(QString::fromUtf8("Preferences\xE2\x80\xA6"), row);
  connect(preferences, &QPushButton::clicked, this, [this] { open(AppRouter::Page::settings); });
  layout->addWidget(preferences);
  layout->addStretch(1);
  versionButton_ = plainButton(QString(), row);
  versionButton_->setObjectName(QStringLiteral("installUpdate"));
  versionButton_->setFont(ui::font(TV::Face::mono, 10));
  // Recolours the button by swapping one colour value inside the style sheet that button()
  // produced. It relies on the plain style using TV::text2: with another colour there, nothing
  // would be replaced and the text would not turn blue.
  versionButton_->setStyleSheet(versionButton_->styleSheet().replace(css(TV::text2), css(TV::blue)));
  versionButton_->setToolTip(QStringLiteral("An update is downloaded and installs automatically when the device is idle. "
                                            "Click to restart and install now."));
  connect(versionButton_, &QPushButton::clicked, this, [this] {
    if (hooks_.installUpdate) hooks_.installUpdate();
  });
  layout->addWidget(versionButton_);
  versionLabel_ = textLabel(QString(), TV::Face::mono, 10, TV::Weight::regular, TV::text4, row);
  versionLabel_->setObjectName(QStringLiteral("version"));
  layout->addWidget(versionLabel_);
  layout->addStretch(1);
  auto* quit = plainButton(QStringLiteral("Quit"), row);
  connect(quit, &QPushButton::clicked, this, [this] {
    // The popup goes away first, so it is not left on screen while the quit hook runs.
    hide();
    if (hooks_.quit) hooks_.quit();
  });
  layout->addWidget(quit);
  return row;
}

// Matches the label exactly, capitals included: "FAILED" gives stats_[2], "failed" gives null.
// Callers must allow for null.
QLabel* TrayPopover::stat(const QString& label) const {
  const char* labels[] = {"PAID", "AVG", "FAILED", "SCORE"};
  for (int i = 0; i < 4; ++i) {
    if (label == QLatin1String(labels[i])) return stats_[i];
  }
  return nullptr;
}

// Writes a whole snapshot into the widgets, hidden blocks included, so a block that becomes
// visible later already has current text. Lines with an optional value are hidden when it is
// absent, so they leave no gap.
void TrayPopover::update(const ShellSnapshot& snapshot) {
  // Kept because showEvent() runs later and needs to know whether the user is signed in.
  snapshot_ = snapshot;
  signedOut_->setVisible(!snapshot.signedIn);
  signedIn_->setVisible(snapshot.signedIn);
  notice_->setVisible(snapshot.updateRequired);

  sentence_->setText(QString::fromStdString(WindowModel::popupSentence(snapshot)));
  reason_->setVisible(snapshot.reason.has_value());
  reason_->setText(QString::fromStdString(snapshot.reason.value_or("")));
  dot_->set(WindowModel::popupDot(snapshot.status), WindowModel::pulses(snapshot.status));
  email_->setText(snapshot.email ? QString::fromStdString(*snapshot.email) : QString());
  email_->setVisible(snapshot.email.has_value());

  // The indexes follow the label order PAID, AVG, FAILED, SCORE from buildStatusAndToday(). The
  // last two figures also take a colour that depends on their value.
  stats_[0]->setText(QString::fromStdString(snapshot.jobsToday));
  stats_[1]->setText(QString::fromStdString(snapshot.avgJobDuration));
  stats_[2]->setText(QString::number(snapshot.failedToday));
  setLabelColor(stats_[2], WindowModel::failedTint(snapshot.failedToday));
  stats_[3]->setText(QString::fromStdString(WindowModel::scoreText(snapshot.reliabilityScore)));
  setLabelColor(stats_[3], WindowModel::scoreTint(snapshot.reliabilityScore));

  tasks_->setVisible(!snapshot.tasks.empty());
  // Counts the whole list, not the rows shown: with five tasks the caption ends in 5 while two
  // rows appear below it.
  tasksCaption_->setText(QString::fromUtf8("ACTIVE \xC2\xB7 ") + QString::number(snapshot.tasks.size()));
  // takeAt() hands over the layout item, which does not own its widget, so both are deleted.
  // Always taking index 0 works because the rest move up, and the loop ends when the layout
  // returns null.
  while (QLayoutItem* item = taskRows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // At most two rows are made, which bounds the popup's height; moreTasksLine() below gets the
  // full count.
  for (std::size_t i = 0; i < snapshot.tasks.size() && i < 2; ++i) {
    const auto& task = snapshot.tasks[i];
    auto* row = new QWidget(tasks_);
    row->setObjectName(QStringLiteral("task"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(new Dot(TV::blue, 5, false, row), 0, Qt::AlignVCenter);
    auto* title = textLabel(QString::fromStdString(WindowModel::taskTitle(task.type)), TV::Face::text, 12,
                            TV::Weight::regular, TV::text, row);
    title->setObjectName(QStringLiteral("taskTitle"));
    line->addWidget(title, 1);
    line->addWidget(textLabel(qtText(WindowModel::priorityLabel(task.priority)), TV::Face::mono, 9, TV::Weight::medium,
                              TV::text3, row));
    taskRows_->addWidget(row);
    // A new child widget starts hidden and layouts skip hidden widgets, so without this the row
    // would be missing from the height measured by fitHeight() below.
    row->show();
  }
  const auto more = WindowModel::moreTasksLine(snapshot.tasks.size());
  more_->setText(more ? QString::fromStdString(*more) : QString());
  more_->setVisible(more.has_value());

  pause_->setText(qtText(WindowModel::pauseTitle(snapshot.status)));
  // Follows the title, so a screen reader announces the action the button now performs.
  pause_->setAccessibleName(pause_->text());
  pause_->setEnabled(WindowModel::pauseEnabled(snapshot.status));

  // The same text goes to the button and the label, and the two visibility calls below are exact
  // opposites, so one of them shows at a time.
  const std::string version = WindowModel::versionItem(snapshot.updateReadyVersion, appVersion_);
  versionButton_->setText(QString::fromStdString(version));
  versionLabel_->setText(QString::fromStdString(version));
  versionButton_->setVisible(snapshot.updateReadyVersion.has_value());
  versionLabel_->setVisible(!snapshot.updateReadyVersion.has_value());
  // Must follow the changes above, since the height depends on which blocks are visible and on how
  // their text wraps.
  fitHeight();
}

void TrayPopover::fitHeight() {
  // Always 320 wide; as tall as what shows now. While the popup is hidden,
  // blocks shown or filled since the last layout keep the size their layout
  // items cached: polish them (rows made since then have no style-sheet
  // fonts yet) and drop those caches.
  ensurePolished();
  for (auto* child : findChildren<QWidget*>()) {
    child->ensurePolished();
    child->updateGeometry();
  }
  for (auto* child : findChildren<QLayout*>()) child->invalidate();
  layout()->invalidate();
  const int wanted = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kWidth) : 0;
  // Takes the largest of three heights so that none is cut short: the height at this width with
  // wrapped text, the preferred height and the minimum. With 412, 380 and 350 the popup is 412
  // high; when no item's height depends on width, the first is 0 and drops out.
  resize(kWidth, std::max({wanted, layout()->sizeHint().height(), layout()->minimumSize().height()}));
}

// Measures first, because popupOrigin() needs the final width and height to place the window. The
// screen is the one under the pointer, else the one under the icon's centre, else the primary one;
// with no screen at all a fixed area stands in, so the placement still has bounds to work with.
void TrayPopover::popUp(const std::optional<QRect>& icon, const QPoint& pointer) {
  fitHeight();
  QScreen* screen = QGuiApplication::screenAt(pointer);
  if (!screen && icon) screen = QGuiApplication::screenAt(icon->center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  std::optional<WindowModel::Rect> anchor;
  // A missing or empty icon rectangle leaves the anchor unset, and popupOrigin() then has just the
  // pointer to go by.
  if (icon && icon->isValid()) anchor = WindowModel::Rect{icon->x(), icon->y(), icon->width(), icon->height()};
  const auto origin = WindowModel::popupOrigin(anchor, {pointer.x(), pointer.y()}, width(), height(),
                                               {area.x(), area.y(), area.width(), area.height()});
  // Moved before it is shown, so that it does not appear at its old position first.
  move(origin.x, origin.y);
  show();
  raise();
  activateWindow();
}

void TrayPopover::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The paid-jobs figure is refreshed whenever the signed-in content appears.
  if (snapshot_.signedIn && hooks_.loadEarnings) hooks_.loadEarnings();
}

void TrayPopover::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), color(TV::bg));
  // A pen 1 wide is centred on its path, so the rectangle is drawn half a unit inside the edge. At
  // width 320 the right side runs at 319.5 and covers 319 to 320; drawn at 320, half of it would
  // fall outside the widget.
  painter.setPen(QPen(color(TV::line), 1));
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

// Hides the popup before asking for the window, so that it does not stay on top of the page it
// opens. It closes even when no hook is set.
void TrayPopover::open(AppRouter::Page page) {
  hide();
  if (hooks_.openWindow) hooks_.openWindow(page);
}

// Allows one alert at a time. alert_ is a QPointer and turns null by itself when the box is
// destroyed, so no code here has to reset it, and a new alert can open from then on.
void TrayPopover::confirmSignOut() {
  if (alert_) return;
  alert_ = openSignOutAlert(this, false, [this] {
    if (hooks_.signOut) hooks_.signOut();
  });
}

}  // namespace tolvane::ui
