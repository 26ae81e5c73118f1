// The one place that knows whether the owner still has to accept the current
// Provider Agreement, whether the coordinator holds this computer back from
// paid work until then, and how an acceptance is going. It reads the legal
// documents from the control plane, presents an open agreement once per
// version in each run (the review sheet and a notification) and records the
// owner's acceptance. Everything is in memory only.
//
// Holding work back is the coordinator's decision: the enrolment reply says
// "pending_agreement" and `withholdsWork` only changes the wording of the bar,
// the sheet and the notification. No admission, pause or dispatch code reads
// it. Lives on the view model's executor; every member is called there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/legal_documents.h"

namespace tolvane {

class APIClient;
class NotificationManager;

// The agreement waiting for the owner.
struct ProviderAgreementPrompt {
  std::string version;  // never empty
  std::string label;
  std::string url;  // absolute https address of the full text on the web site
  bool enforced = false;
  friend bool operator==(const ProviderAgreementPrompt&, const ProviderAgreementPrompt&) = default;

  // The first "provider-agreement" document when it is published, not yet
  // accepted, has a version and a usable path; no fallback to a later one.
  static std::optional<ProviderAgreementPrompt> pending(const LegalDocumentsResponse& response);
  // A plain path on the web site ("/legal/provider") as an absolute address on
  // its origin; none for anything that could lead elsewhere.
  static std::optional<std::string> websiteURL(std::string_view path);
  static constexpr std::string_view kWebsiteOrigin = "https://tolvane.net";
};

// What the bar and the sheet draw.
struct ProviderAgreementState {
  std::optional<ProviderAgreementPrompt> pending;
  bool withholdsWork = false;
  bool isSheetPresented = false;
  bool isAccepting = false;
  std::optional<std::string> acceptError;
  std::optional<std::string> acceptedVersion;
  friend bool operator==(const ProviderAgreementState&, const ProviderAgreementState&) = default;

  // Held wording: the coordinator holds this computer, or the agreement is enforced.
  bool held() const { return withholdsWork || (pending && pending->enforced); }
};

class ProviderAgreementCenter {
 public:
  static constexpr std::string_view kPendingAgreement = "pending_agreement";
  static constexpr std::string_view kNotificationTitle = "Review the Provider Agreement";
  static constexpr std::string_view kHeldBody =
      "This computer won't receive paid work until you accept it. Open Tolvane to review and accept.";
  static constexpr std::string_view kOpenBody = "Open Tolvane to review and accept the current Provider Agreement.";
  static constexpr std::string_view kSignInAgain = "Sign in again to accept the agreement.";
  static constexpr std::string_view kNotRecorded = "The server did not record your acceptance. Please try again.";

  struct Environment {
    std::shared_ptr<const APIClient> api;
    std::shared_ptr<NotificationManager> notifications;  // may be empty
    std::function<void(const std::string& url)> openUrl;
    std::function<void()> onChange;  // after every change of the state
  };

  explicit ProviderAgreementCenter(Environment environment);

  const ProviderAgreementState& state() const { return state_; }

  // After every successful enrolment, with its "enrollment_state".
  void noteEnrollmentState(const std::optional<std::string>& enrollmentState);
  // Reads the legal documents; a failure leaves everything as it was. Never throws.
  boost::asio::awaitable<void> refresh(std::string token);
  // Records the acceptance of the pending agreement. Never throws.
  boost::asio::awaitable<void> accept(std::optional<std::string> token);
  // The bar's "Review and accept".
  void presentSheet();
  // "Later", "Done" or any dismissal of the sheet: the prompt stays.
  void dismissSheet();
  // Opens the pending agreement's full text; nothing without one.
  void openFullText();

 private:
  void changed();

  Environment env_;
  ProviderAgreementState state_;
  std::set<std::string> presentedVersions_;
};

}  // namespace tolvane
