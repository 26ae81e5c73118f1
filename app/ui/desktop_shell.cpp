/*
 * Builds the main window, its menu bar, the tray menu and the tray popup in the constructor, then
 * keeps them current through refresh(), which pulls one snapshot from the hooks and hands it to
 * each surface. Commands travel the other way: a menu item or popup button calls a hook, posts a
 * notice or shows a page. The tray icon stands apart, since a tray host may turn up late;
 * checkTray() makes it then. The Quit items and the popup's quit hook go through requestQuit(), so
 * the quit guard can turn them into hiding the app.
 */
#include "app/ui/desktop_shell.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QSvgRenderer>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_version.h"
#include "app/ui/main_window_view.h"
#include "app/ui/sheets.h"
#include "app/ui/theme.h"
#include "app/ui/tray_popover.h"
#include "app/ui/window_model.h"
#include "platform/defaults/defaults.h"

namespace tolvane {

namespace {

// The length is passed along because a string_view need not end in a null byte.
QString qtText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// One shape per state, drawn from the bundled marks (crisp at any scale).
QIcon trayMark(const MenuBarIcon& look) {
  // Starts on the offline mark so that a shape value outside the cases below still names a file.
  const char* file = ":/tolvane/icons/tray-offline.svg";
  switch (look.shape) {
    case TrayShape::earning: file = ":/tolvane/icons/tray-earning.svg"; break;
    case TrayShape::connecting: file = ":/tolvane/icons/tray-connecting.svg"; break;
    case TrayShape::paused: file = ":/tolvane/icons/tray-paused.svg"; break;
    case TrayShape::offline: file = ":/tolvane/icons/tray-offline.svg"; break;
    case TrayShape::updateRequired: file = ":/tolvane/icons/tray-update.svg"; break;
  }
  QIcon icon;
  // Each side is rendered from the vector file on its own, so Qt can pick a close size instead of
  // scaling one bitmap. The list holds 22, 24 and 32 along with their doubles 44, 48 and 64 for
  // high-density screens.
  for (const int side : {16, 22, 24, 32, 44, 48, 64}) {
    QSvgRenderer renderer{QString::fromLatin1(file)};
    QPixmap pixmap(side, side);
    // A new pixmap starts with undefined content; without the fill, noise would surround the mark.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, side, side));
    // Painting ends before the icon takes its copy, so the copy comes from a finished image.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

DesktopShell::DesktopShell(DesktopAppHooks hooks, defaults::Defaults& settings, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), settings_(settings) {
  // Only stored here and run at quit time, so window_, the alert's parent, may still be null at
  // this point.
  askOwner = [this] { return askWithAlert(); };
  // A static initialiser runs once per process, so a second shell does not apply the theme again.
  static const bool themed = [] {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) ui::applyTheme(*app);
    return true;
  }();
  (void)themed;

  window_ = std::make_unique<QMainWindow>();
  window_->setObjectName(QStringLiteral("main"));
  window_->setWindowTitle(QStringLiteral("Tolvane"));
  window_->setMinimumSize(800, 520);
  window_->resize(1040, 680);
  window_->setWindowIcon(QIcon(ui::brandMark(64, std::nullopt)));
  // The window owns the view as its central widget, which is why view_ is a plain pointer and must
  // not be deleted here.
  view_ = new ui::MainWindowView(window_.get(), hooks_, settings_);
  window_->setCentralWidget(view_);
  connect(this, &DesktopShell::noticePosted, view_, [this](const QString& name) { view_->notice(name); });

  // These lambdas look at hooks_ when clicked, not now; a hook that was left unset makes its
  // button do nothing.
  ui::TrayPopover::Hooks popoverHooks;
  popoverHooks.openWindow = [this](AppRouter::Page page) { showMainWindow(page); };
  popoverHooks.togglePause = [this] {
    if (hooks_.togglePause) hooks_.togglePause();
  };
  popoverHooks.signOut = [this] {
    if (hooks_.signOut) hooks_.signOut();
  };
  popoverHooks.retryRequiredUpdate = [this] {
    if (hooks_.retryRequiredUpdate) hooks_.retryRequiredUpdate();
  };
  popoverHooks.openDownloadPage = [this] {
    if (hooks_.openExternalUrl) hooks_.openExternalUrl(WindowModel::websiteUrl("/download"));
  };
  popoverHooks.installUpdate = [this] {
    if (hooks_.installUpdate) hooks_.installUpdate();
  };
  popoverHooks.loadEarnings = [this] {
    if (hooks_.loadEarnings) hooks_.loadEarnings();
  };
  popoverHooks.quit = [this] { requestQuit(); };
  const std::string version = appVersion();
  popup_ = std::make_unique<ui::TrayPopover>(std::move(popoverHooks), version == "unknown" ? std::string() : version);

  // The tray menu has to exist before checkTray(), which attaches it to the icon. The closing
  // refresh() is needed even so, because checkTray() refreshes only when it creates the icon.
  buildMenus();
  buildTrayMenu();
  connect(&trayWatch_, &QTimer::timeout, this, &DesktopShell::checkTray);
  trayWatch_.setInterval(2000);
  checkTray();
  refresh();
}

DesktopShell::~DesktopShell() = default;

// Compares the full visible title and returns the first match, or null. Only menu bar items are in
// actions_, so the tray menu's entries are not found here.
QAction* DesktopShell::action(const QString& title) const {
  for (auto* candidate : actions_) {
    if (candidate->text() == title) return candidate;
  }
  return nullptr;
}

void DesktopShell::buildMenus() {
  auto* bar = window_->menuBar();
  QMenu* application = bar->addMenu(QStringLiteral("Tolvane"));
  QMenu* file = bar->addMenu(QStringLiteral("File"));
  QMenu* view = bar->addMenu(QStringLiteral("View"));
  QMenu* help = bar->addMenu(QStringLiteral("Help"));
  auto menuFor = [&](MenuPlacement placement) {
    switch (placement) {
      case MenuPlacement::file: return file;
      case MenuPlacement::view: return view;
      case MenuPlacement::application: return application;
      case MenuPlacement::help: return help;
    }
    return help;
  };
  // The order of menuCommands() becomes the order inside each menu, and a separator lands in the
  // menu its own placement names.
  for (const auto& command : menuCommands()) {
    QMenu* menu = menuFor(command.placement);
    if (command.action == MenuAction::separator) {
      menu->addSeparator();
      continue;
    }
    QAction* item = menu->addAction(QString::fromStdString(command.title));
    if (!command.shortcut.empty()) item->setShortcut(QKeySequence(QString::fromStdString(command.shortcut)));
    // Shortcuts work whichever of the app's windows has focus.
    item->setShortcutContext(Qt::ApplicationShortcut);
    actions_.push_back(item);
    // The command is captured by value: the loop's reference is gone long before the item is
    // triggered.
    connect(item, &QAction::triggered, this, [this, command] {
      switch (command.action) {
        // showPage brings the window forward as well, while selectPage only tells the hook. Both
        // dereference page, so a command with either action must carry one.
        case MenuAction::showPage: showMainWindow(*command.page); break;
        case MenuAction::selectPage:
          if (hooks_.selectPage) hooks_.selectPage(*command.page);
          break;
        case MenuAction::postNotice: Q_EMIT noticePosted(QString::fromStdString(command.argument)); break;
        case MenuAction::checkForUpdates:
          if (hooks_.checkForUpdates) hooks_.checkForUpdates();
          break;
        case MenuAction::signOut:
          if (hooks_.signOut) hooks_.signOut();
          break;
        case MenuAction::openHelp:
          if (const auto url = helpPageUrl(command.argument); url && hooks_.openExternalUrl) hooks_.openExternalUrl(*url);
          break;
        case MenuAction::separator: break;
      }
    });
    if (command.action == MenuAction::signOut) signOut_ = item;
  }
  // Quit is added by hand after the loop, which keeps it last in the File menu.
  file->addSeparator();
  QAction* quit = file->addAction(QStringLiteral("Quit Tolvane"));
  quit->setShortcut(QKeySequence::Quit);
  quit->setShortcutContext(Qt::ApplicationShortcut);
  actions_.push_back(quit);
  connect(quit, &QAction::triggered, this, &DesktopShell::requestQuit);
}

void DesktopShell::buildTrayMenu() {
  trayMenu_ = std::make_unique<QMenu>();
  QAction* open = trayMenu_->addAction(QStringLiteral("Open Tolvane"));
  connect(open, &QAction::triggered, this, [this] { showMainWindow(AppRouter::Page::dashboard); });
  trayPause_ = trayMenu_->addAction(QStringLiteral("Pause"));
  connect(trayPause_, &QAction::triggered, this, [this] {
    if (hooks_.togglePause) hooks_.togglePause();
  });
  QAction* settingsItem = trayMenu_->addAction(QString::fromUtf8("Settings\xE2\x80\xA6"));
  connect(settingsItem, &QAction::triggered, this, [this] { showMainWindow(AppRouter::Page::settings); });
  trayMenu_->addSeparator();
  QAction* quit = trayMenu_->addAction(QStringLiteral("Quit Tolvane"));
  connect(quit, &QAction::triggered, this, &DesktopShell::requestQuit);
}

// Does nothing once the icon exists, so repeated calls cannot create a second one.
void DesktopShell::checkTray() {
  if (tray_) return;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Starting a running timer would restart its interval, hence the check.
    if (!trayWatch_.isActive()) trayWatch_.start();
    return;
  }
  trayWatch_.stop();
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setContextMenu(trayMenu_.get());
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Other reasons, such as Context, are ignored here because Qt opens the attached context menu
    // itself.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    if (popup_->isVisible()) {
      popup_->hide();
      return;
    }
    // Some tray hosts report no geometry; the popup then has only the cursor position to go by.
    const QRect area = tray_->geometry();
    popup_->popUp(area.isValid() ? std::optional<QRect>(area) : std::nullopt, QCursor::pos());
  });
  // Sets the icon and tooltip before show(), as Qt expects an icon to be set by then.
  refresh();
  tray_->show();
}

// Call this after each change of the published state, since nothing here watches for one. Without
// a snapshot hook a default ShellSnapshot is shown.
void DesktopShell::refresh() {
  snapshot_ = hooks_.snapshot ? hooks_.snapshot() : ShellSnapshot{};
  view_->update(snapshot_);
  popup_->update(snapshot_);
  if (signOut_) signOut_->setEnabled(snapshot_.signedIn);
  if (trayPause_) {
    trayPause_->setText(qtText(WindowModel::pauseTitle(snapshot_.status)));
    trayPause_->setEnabled(snapshot_.signedIn && WindowModel::pauseEnabled(snapshot_.status));
  }
  if (tray_) {
    const MenuBarIcon look = menuBarIcon(snapshot_.status, snapshot_.updateRequired);
    tray_->setIcon(trayMark(look));
    tray_->setToolTip(QString::fromStdString(snapshot_.toolTip.empty() ? look.accessibilityLabel : snapshot_.toolTip));
  }
}

void DesktopShell::showMainWindow(AppRouter::Page page) {
  // The page is chosen first, so the window does not appear with the previous page.
  view_->selectPage(page);
  hidden_ = false;
  if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

void DesktopShell::handleUrl(const QString& url) {
  if (hooks_.handleUrl) hooks_.handleUrl(url.toStdString());
}

QuitGuard::OwnerAnswer DesktopShell::askWithAlert() {
  QMessageBox alert(window_.get());
  alert.setIcon(QMessageBox::Warning);
  alert.setTextFormat(Qt::PlainText);
  alert.setText(qtText(QuitAlertText::kMessage));
  alert.setInformativeText(qtText(QuitAlertText::kInformative));
  QPushButton* keep = alert.addButton(qtText(QuitAlertText::kKeepEarning), QMessageBox::AcceptRole);
  alert.addButton(qtText(QuitAlertText::kQuit), QMessageBox::DestructiveRole);
  // Pressing Enter keeps earning, so a stray key does not end the app.
  alert.setDefaultButton(keep);
  auto* suppress = new QCheckBox(qtText(QuitAlertText::kDontAskAgain), &alert);
  alert.setCheckBox(suppress);
  ui::styleAlert(alert);
  alert.exec();
  // The two answers are independent: the box may be ticked with either button. It is read while
  // the alert, its parent, is still alive.
  return {alert.clickedButton() == keep, suppress->isChecked()};
}

void DesktopShell::hideApp() {
  hidden_ = true;
  window_->hide();
  popup_->hide();
}

// The owner is asked only when the guard does not allow ending at once. Example: while earning,
// Keep Earning with the box ticked stores the suppression, hides the app and returns false; the
// next call gets terminateNow and returns true without a question.
bool DesktopShell::shouldQuit() {
  auto& guard = QuitGuard::shared();
  if (guard.decide(settings_) == QuitGuard::Decision::terminateNow) return true;
  const auto reply = QuitGuard::answer(askOwner(), settings_);
  if (reply == QuitGuard::Reply::terminateCancel) {
    hideApp();
    return false;
  }
  return true;
}

void DesktopShell::requestQuit() {
  if (shouldQuit()) QCoreApplication::quit();
}

}  // namespace tolvane
