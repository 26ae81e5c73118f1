#include "app/feedback_sheet_model.h"

#include "app/app_view_model.h"

namespace tolvane {

std::string FeedbackSheetModel::thanksText(const AppViewModel& viewModel) {
  const auto& session = viewModel.state().session;
  return "We'll reach out at " + (session ? session->email : std::string("your account email")) +
         " if there's anything we need from you.";
}

boost::asio::awaitable<void> FeedbackSheetModel::send(const FeedbackReporter& reporter,
                                                      const AppViewModel& viewModel) {
  submitting = true;
  errorMessage.reset();
  std::optional<std::string> failure;
  try {
    co_await reporter.submit(kind, message, attachTelemetry, attachLogs, viewModel);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    errorMessage = std::move(failure);
  } else {
    success = true;
  }
  submitting = false;
}

}  // namespace tolvane
