// The feedback sheet's own state: what the owner entered, whether a send is
// under way, and how the last one ended. The sheet view draws it; each
// presentation starts from a fresh model.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/feedback_reporter.h"

namespace tolvane {

class AppViewModel;

struct FeedbackSheetModel {
  static constexpr const char* kTitle = "Send feedback";
  static constexpr const char* kSentTitle = "Thanks \u2014 we got it.";
  static constexpr const char* kSubtitle = "Goes straight to the team. We read every one.";
  static constexpr const char* kAttachTelemetry = "Attach the last 5 minutes of CPU/GPU telemetry";
  static constexpr const char* kAttachLogs = "Attach recent app logs (no job content)";

  FeedbackKind kind = FeedbackKind::bug;
  std::string message;  // as typed, untrimmed
  bool attachTelemetry = true;
  bool attachLogs = true;
  bool submitting = false;
  bool success = false;
  std::optional<std::string> errorMessage;

  // Send is offered while nothing is in flight and the message has words.
  bool canSend() const { return !submitting && !FeedbackReporter::trimmed(message).empty(); }
  // The kind's hint is drawn over the editor only while it is exactly empty.
  bool showsPlaceholder() const { return message.empty(); }
  const char* title() const { return success ? kSentTitle : kTitle; }
  // "We'll reach out at <e-mail> if there's anything we need from you."
  static std::string thanksText(const AppViewModel& viewModel);

  // One send: what the owner entered is kept whatever the outcome.
  boost::asio::awaitable<void> send(const FeedbackReporter& reporter, const AppViewModel& viewModel);
};

}  // namespace tolvane
