// The help page: how providing works in four steps, five common questions,
// a one-click health check of the app's own published state, the facts a
// support person needs (with a copy button), links to the website's provider
// guide and privacy pages and to the feedback sheet, and the tour replay.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <string>

#include "app/ui/job_views.h"
#include "app/ui/snapshot_page.h"

namespace tolvane::ui {

class HelpPage : public QWidget, public SnapshotPage {
 public:
  struct Hooks {
    // Opens a web address in the default browser.
    std::function<void(const std::string& url)> openUrl;
    // "Send feedback": the main window brings up the feedback sheet.
    std::function<void()> openFeedback;
    // Marks the tour unseen; the main window then shows it again.
    std::function<void()> replayTour;
    std::string appVersion;  // "unknown" when the build set none
    std::string osVersion;   // the system's readable name, version and build; this system's when empty
  };

  HelpPage(QWidget* parent, Hooks hooks);
  void showSnapshot(const ShellSnapshot& snapshot) override;

  // Starts the check; its result shows on the next turn of the event loop.
  void runHealthCheck();
  bool healthChecking() const { return checking_; }
  QPushButton* healthButton() const { return check_; }
  // None while no result is shown.
  std::optional<QString> healthResult() const;
  QWidget* systemInfoRows() const { return infoRows_; }
  QPushButton* copyInfoButton() const { return copyInfo_; }
  QPushButton* linkButton(const QString& title) const;
  QPushButton* tourButton() const { return tour_; }
  // The system's readable name with its version and kernel build.
  static std::string systemVersion();

 private:
  void buildGuide(QVBoxLayout* column, QWidget* columnWidget);
  void buildHealthAndInfo(QVBoxLayout* column, QWidget* columnWidget);
  void buildLinks(QVBoxLayout* column, QWidget* columnWidget);
  void rebuildInfo();
  void openAddress(const std::string& text);

  Hooks hooks_;
  JobViews::HelpState state_;
  bool checking_ = false;
  QPushButton* check_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QWidget* resultBox_ = nullptr;
  QLabel* result_ = nullptr;
  QWidget* infoRows_ = nullptr;
  QPushButton* copyInfo_ = nullptr;
  QPushButton* tour_ = nullptr;
};

}  // namespace tolvane::ui
