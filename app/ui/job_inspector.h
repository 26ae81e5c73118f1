// The detail sheet of one history entry: outcome badge, title and
// description, a plain-language summary, the times, the failure reason with a
// support summary to copy, and collapsible technical details with the record
// id to copy. Reads only the record it is given; `onDismiss` is the
// presenter's (Done and Escape both call it).
#pragma once

#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

#include "app/job_record.h"

class QLabel;

namespace tolvane::ui {

class Sheet;

class JobInspectorView : public QWidget {
 public:
  static constexpr int kWidth = 520;
  static constexpr int kHeight = 460;

  JobInspectorView(JobRecord job, std::function<void()> onDismiss, QWidget* parent);

  const JobRecord& job() const { return job_; }
  bool technicalShown() const { return showTechnical_; }
  QPushButton* doneButton() const { return done_; }
  QPushButton* technicalToggle() const { return toggle_; }
  // None when the record has no failure reason.
  QPushButton* copySupportButton() const { return copySupport_; }
  QPushButton* copyIdButton() const { return copyId_; }
  QWidget* technicalRows() const { return technical_; }

 private:
  void buildHeader(QVBoxLayout* column);
  void buildFacts(QVBoxLayout* body, QWidget* content);
  void buildTechnicalDetails(QVBoxLayout* body, QWidget* content);
  void setTechnical(bool shown);

  JobRecord job_;
  std::function<void()> onDismiss_;
  bool showTechnical_ = false;
  QPushButton* done_ = nullptr;
  QPushButton* toggle_ = nullptr;
  QPushButton* copySupport_ = nullptr;
  QPushButton* copyId_ = nullptr;
  QWidget* technical_ = nullptr;
};

// The inspector in a window-modal sheet; `onClose` runs once however it
// closes (Done, Escape, the window's close button). Left unshown.
Sheet* makeJobInspectorSheet(QWidget* parent, const JobRecord& job, std::function<void()> onClose);

}  // namespace tolvane::ui
