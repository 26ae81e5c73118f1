// The tray popup: a frameless panel next to the tray icon that shows whether
// this computer is connected and working, today's figures, the jobs running
// now and the buttons to open the window, pause, reach the account, sign out,
// install a downloaded update and quit. Signed out it shows only a prompt.
#pragma once

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/app_shell.h"
#include "app/ui/window_model.h"

class QVBoxLayout;

namespace tolvane::ui {

class Dot;

class TrayPopover : public QWidget {
 public:
  static constexpr int kWidth = 320;
  struct Hooks {
    std::function<void(AppRouter::Page)> openWindow;
    std::function<void()> togglePause;
    std::function<void()> signOut;
    std::function<void()> retryRequiredUpdate;
    std::function<void()> openDownloadPage;
    std::function<void()> installUpdate;
    std::function<void()> loadEarnings;
    std::function<void()> quit;
  };
  TrayPopover(Hooks hooks, std::string appVersion);

  void update(const ShellSnapshot& snapshot);
  // Shows the popup next to the tray icon (or the pointer), inside the usable
  // part of the screen that holds the pointer.
  void popUp(const std::optional<QRect>& icon, const QPoint& pointer);

  QLabel* sentence() const { return sentence_; }
  QLabel* reasonLine() const { return reason_; }
  Dot* statusDot() const { return dot_; }
  QPushButton* pauseButton() const { return pause_; }
  QLabel* stat(const QString& label) const;
  QLabel* moreLine() const { return more_; }
  QWidget* signedInContent() const { return signedIn_; }
  QWidget* signedOutContent() const { return signedOut_; }
  QWidget* noticeCard() const { return notice_; }
  QWidget* tasksBlock() const { return tasks_; }
  QPushButton* versionButton() const { return versionButton_; }
  QLabel* versionLabel() const { return versionLabel_; }
  QMessageBox* signOutAlert() const { return alert_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void buildSignedOut();
  void buildSignedIn();
  void buildUpdateNotice(QVBoxLayout* content);
  void buildStatusAndToday(QVBoxLayout* content);
  void buildTasksAndActions(QVBoxLayout* content);
  QWidget* buildQuitRow();
  void fitHeight();
  void confirmSignOut();
  void open(AppRouter::Page page);

  Hooks hooks_;
  std::string appVersion_;
  ShellSnapshot snapshot_;
  QWidget* signedOut_ = nullptr;
  QWidget* signedIn_ = nullptr;
  QWidget* notice_ = nullptr;
  QLabel* sentence_ = nullptr;
  QLabel* reason_ = nullptr;
  QLabel* email_ = nullptr;
  Dot* dot_ = nullptr;
  QLabel* stats_[4] = {};
  QWidget* tasks_ = nullptr;
  QLabel* tasksCaption_ = nullptr;
  QVBoxLayout* taskRows_ = nullptr;
  QLabel* more_ = nullptr;
  QPushButton* pause_ = nullptr;
  QPushButton* versionButton_ = nullptr;
  QLabel* versionLabel_ = nullptr;
  QPointer<QMessageBox> alert_;
};

}  // namespace tolvane::ui
