// The screen laid over the main window while the coordinator requires an
// update: what the update policy says, what becomes of the running jobs, the
// daily reminder, the update check's error, a retry and the download page,
// and the two versions. Reads the published state only; acts through hooks.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "app/provider_update_policy.h"

namespace tolvane::ui {

class RequiredUpdateView : public QWidget {
 public:
  struct Hooks {
    std::function<void()> retry;
    std::function<void()> openDownloadPage;
  };

  RequiredUpdateView(QWidget* parent, Hooks hooks);

  void show(const ProviderUpdatePolicy& policy, std::size_t activeTasks, const std::optional<std::string>& checkError);

  // The jobs line for `activeTasks` running jobs.
  static std::string jobsLine(std::size_t activeTasks);
  static std::string versionsLine(const ProviderUpdatePolicy& policy);

  QLabel* message() const { return message_; }
  QLabel* jobs() const { return jobs_; }
  QLabel* checkError() const { return checkError_; }
  QLabel* versions() const { return versions_; }
  QPushButton* retryButton() const { return retry_; }
  QPushButton* downloadButton() const { return download_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Hooks hooks_;
  QLabel* message_ = nullptr;
  QLabel* jobs_ = nullptr;
  QLabel* checkError_ = nullptr;
  QLabel* versions_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* download_ = nullptr;
};

}  // namespace tolvane::ui
