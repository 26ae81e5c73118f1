#include "app/ui/desktop_shell.h"

#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/defaults/defaults.h"

namespace tolvane {

namespace {

QString qtText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A plain mark until the brand image ships: a filled circle, faded by status.
QIcon trayMark(const MenuBarIcon& look) {
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(look.opacity);
  painter.setBrush(Qt::white);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(3, 3, 16, 16);
  return QIcon(pixmap);
}

QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // Everything shown comes from the published state: never rich text.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

DesktopShell::DesktopShell(DesktopAppHooks hooks, defaults::Defaults& settings, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), settings_(settings) {
  askOwner = [this] { return askWithAlert(); };

  window_ = std::make_unique<QMainWindow>();
  window_->setObjectName(QStringLiteral("main"));
  window_->setWindowTitle(QStringLiteral("Tolvane"));
  window_->setMinimumSize(800, 520);
  auto* central = new QWidget(window_.get());
  auto* layout = new QVBoxLayout(central);
  headline_ = plainLabel(central);
  headline_->setObjectName(QStringLiteral("headline"));
  layout->addWidget(headline_, 0, Qt::AlignCenter);
  window_->setCentralWidget(central);

  popup_ = std::make_unique<QWidget>(nullptr, Qt::Popup);
  popup_->setFixedWidth(320);
  auto* popupLayout = new QVBoxLayout(popup_.get());
  popupHeadline_ = plainLabel(popup_.get());
  popupLayout->addWidget(popupHeadline_);
  auto* open = new QPushButton(QStringLiteral("Open Tolvane"), popup_.get());
  connect(open, &QPushButton::clicked, this, [this] {
    popup_->hide();
    showMainWindow(AppRouter::Page::dashboard);
  });
  popupLayout->addWidget(open);

  buildMenus();
  buildTray();
  refresh();
}

DesktopShell::~DesktopShell() = default;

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
    connect(item, &QAction::triggered, this, [this, command] {
      switch (command.action) {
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
  application->addSeparator();
  QAction* quit = application->addAction(QStringLiteral("Quit Tolvane"));
  quit->setShortcut(QKeySequence::Quit);
  quit->setShortcutContext(Qt::ApplicationShortcut);
  actions_.push_back(quit);
  connect(quit, &QAction::triggered, this, &DesktopShell::requestQuit);
}

void DesktopShell::buildTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;  // the main window stays the way in
  tray_ = std::make_unique<QSystemTrayIcon>();
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    if (popup_->isVisible()) {
      popup_->hide();
      return;
    }
    const QRect area = tray_->geometry();
    popup_->adjustSize();
    popup_->move(area.isValid() ? area.bottomLeft() : QCursor::pos());
    popup_->show();
  });
  tray_->show();
}

void DesktopShell::refresh() {
  const ShellSnapshot snapshot = hooks_.snapshot ? hooks_.snapshot() : ShellSnapshot{};
  // The reason for being offline goes under the headline, as plain text.
  const std::string shown = snapshot.reason ? snapshot.headline + "\n" + *snapshot.reason : snapshot.headline;
  headline_->setText(QString::fromStdString(shown));
  popupHeadline_->setText(QString::fromStdString(shown));
  if (signOut_) signOut_->setEnabled(snapshot.signedIn);
  if (tray_) {
    const MenuBarIcon look = menuBarIcon(snapshot.status, snapshot.updateRequired);
    tray_->setIcon(trayMark(look));
    tray_->setToolTip(QString::fromStdString(snapshot.toolTip.empty() ? look.accessibilityLabel : snapshot.toolTip));
  }
}

void DesktopShell::showMainWindow(AppRouter::Page page) {
  if (hooks_.selectPage) hooks_.selectPage(page);
  hidden_ = false;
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
  alert.setDefaultButton(keep);
  auto* suppress = new QCheckBox(qtText(QuitAlertText::kDontAskAgain), &alert);
  alert.setCheckBox(suppress);
  alert.exec();
  return {alert.clickedButton() == keep, suppress->isChecked()};
}

void DesktopShell::hideApp() {
  hidden_ = true;
  window_->hide();
  popup_->hide();
}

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
