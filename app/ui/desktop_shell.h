// The app's windows: the main window (headline and menus), the tray icon and
// its popup, and the quit guard's alert. Qt types; included only by the UI
// units and their tests.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include "app/ui/desktop_app.h"

namespace tolvane {

namespace ui {
class MainWindowView;
class TrayPopover;
}  // namespace ui

class DesktopShell : public QObject {
  Q_OBJECT
 public:
  // `settings` must outlive the shell.
  DesktopShell(DesktopAppHooks hooks, defaults::Defaults& settings, QObject* parent = nullptr);
  ~DesktopShell() override;

  // Asks the owner whether to quit; answers the owner's choice. Replaced by
  // tests to answer without a modal loop; by default a message box.
  std::function<QuitGuard::OwnerAnswer()> askOwner;

  // The quit guard's flow: true when the app may end now. When the owner
  // keeps earning the app hides and stays.
  bool shouldQuit();
  // Quits through the guard.
  void requestQuit();

  // Pulls the published state into the window, popup and tray.
  void refresh();
  void showMainWindow(AppRouter::Page page);
  void handleUrl(const QString& url);

  QMainWindow& mainWindow() { return *window_; }
  ui::MainWindowView& view() { return *view_; }
  ui::TrayPopover& popup() { return *popup_; }
  QSystemTrayIcon* trayIcon() { return tray_.get(); }
  QMenu* trayMenu() { return trayMenu_.get(); }
  // Looks for a tray host again; the icon appears once one exists. Called on
  // a timer while there is none, so a panel started after the app still
  // gets the icon; until then the window is the way in.
  void checkTray();
  QAction* action(const QString& title) const;
  bool isHidden() const { return hidden_; }

 Q_SIGNALS:
  // App-wide notices ("tv.toggleSidebar", ...), with no payload.
  void noticePosted(const QString& name);

 private:
  void buildMenus();
  void buildTrayMenu();
  QuitGuard::OwnerAnswer askWithAlert();
  void hideApp();

  DesktopAppHooks hooks_;
  defaults::Defaults& settings_;
  std::unique_ptr<QMainWindow> window_;
  ui::MainWindowView* view_ = nullptr;
  std::unique_ptr<ui::TrayPopover> popup_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> trayMenu_;
  QAction* trayPause_ = nullptr;
  QTimer trayWatch_;
  ShellSnapshot snapshot_;
  std::vector<QAction*> actions_;
  QAction* signOut_ = nullptr;
  bool hidden_ = false;
};

}  // namespace tolvane
