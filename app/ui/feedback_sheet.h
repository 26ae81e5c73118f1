// The feedback form over the main window: the kind, the message, the two
// attachments, and the send to the control plane through the window's hooks.
// It draws its own model (FeedbackSheetModel); each presentation starts from a
// fresh one. A send that fails keeps everything the owner entered.
#pragma once

#include <QPointer>

#include <functional>
#include <string>

#include "app/feedback_sheet_model.h"
#include "app/ui/sheets.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tolvane::ui {

class FeedbackSheet : public Sheet {
 public:
  struct Hooks {
    // Sends `entered`; `done` gets the model after the send and the thank-you
    // text, on any thread.
    std::function<void(const FeedbackSheetModel& entered,
                       std::function<void(const FeedbackSheetModel& after, std::string thanks)> done)>
        send;
    // The footer's context hint, on any thread.
    std::function<void(std::function<void(std::string hint)> done)> context;
  };

  FeedbackSheet(QWidget* parent, Hooks hooks);

  const FeedbackSheetModel& model() const { return model_; }
  QPlainTextEdit* messageEditor() const { return message_; }
  QPushButton* sendButton() const { return send_; }
  QPushButton* kindButton(FeedbackKind kind) const;
  QCheckBox* telemetryBox() const { return telemetry_; }
  QCheckBox* logsBox() const { return logs_; }
  QLabel* errorLabel() const { return error_; }
  QLabel* thanksLabel() const { return thanks_; }
  // Send, as the button and Ctrl+Return do it.
  void submit();

 private:
  QWidget* header();
  QWidget* form();
  QWidget* sentView();
  QWidget* kindSelector(QWidget* parent);
  void render();

  Hooks hooks_;
  FeedbackSheetModel model_;
  std::string thanksText_;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QWidget* form_ = nullptr;
  QWidget* sent_ = nullptr;
  QPushButton* kinds_[3] = {nullptr, nullptr, nullptr};
  QPlainTextEdit* message_ = nullptr;
  QCheckBox* telemetry_ = nullptr;
  QCheckBox* logs_ = nullptr;
  QLabel* error_ = nullptr;
  QLabel* hint_ = nullptr;
  QPushButton* send_ = nullptr;
  QLabel* thanks_ = nullptr;
};

}  // namespace tolvane::ui
