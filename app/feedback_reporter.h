// Sends the owner's bug reports, feature ideas and questions to the control
// plane ("/v1/feedback") as one JSON record, with an optional snapshot of
// recent telemetry and of this process's own recent log lines. The log lines
// are redacted before they leave the machine: the sheet promises no job
// content, and tokens and e-mail addresses have no place in a report either.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "app/telemetry_history.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"
#include "platform/log/log_store.h"

namespace tolvane {

class AppViewModel;
namespace http {
class Session;
}

enum class FeedbackKind { bug, feature, question };
std::string_view toWire(FeedbackKind kind) noexcept;
std::string_view label(FeedbackKind kind) noexcept;
std::string_view placeholder(FeedbackKind kind) noexcept;

// The request body. Absent optional fields are left out, never null.
struct FeedbackEnvelope {
  struct TelemetrySample {
    double t = 0;  // seconds since 1970
    double cpu = 0;
    double gpu = 0;
    double ane = 0;
    std::string thermal;
  };

  std::string kind;
  std::string message;
  std::string appVersion;
  std::string appBuild;
  std::string bundleId;
  std::string osVersion;
  std::optional<std::string> chip;
  std::optional<std::int64_t> memoryGB;
  std::string connectionStatus;
  std::optional<std::string> emailHash;
  std::optional<std::vector<TelemetrySample>> attachedTelemetry;
  std::optional<std::vector<std::string>> attachedLogs;
  double submittedAt = 0;

  // Throws json::JsonError for a non-finite number.
  json::Json toJson() const;
};

// What a submission fails with; what() is the text the sheet shows.
class FeedbackSubmitError : public DomainError {
 public:
  enum class Kind { http, transport, empty };
  static constexpr const auto& kDomain = error_domain::kFeedbackSubmit;
  static constexpr const char* kEmptyText = "Add a few words so we know what to look at.";

  static FeedbackSubmitError httpStatus(std::int64_t status, std::string body);
  static FeedbackSubmitError transport(std::string message);
  static FeedbackSubmitError empty();

  Kind kind() const noexcept { return kind_; }
  std::int64_t status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  FeedbackSubmitError(Kind kind, std::int64_t status, std::string body, const std::string& text)
      : DomainError(kDomain, static_cast<int>(kind), text), kind_(kind), status_(status), body_(std::move(body)) {}
  Kind kind_;
  std::int64_t status_ = 0;
  std::string body_;
};

class FeedbackReporter {
 public:
  static constexpr std::string_view kPath = "/v1/feedback";
  static constexpr std::size_t kMaxTelemetrySamples = 150;
  static constexpr std::size_t kMaxLogLines = 200;
  static constexpr std::chrono::seconds kLogWindow{600};
  static constexpr std::chrono::seconds kTimeout{60};
  // A longer log message is cut here before it is attached.
  static constexpr std::size_t kMaxLogLineBytes = 4096;

  struct Options {
    boost::urls::url apiBase;
    std::shared_ptr<exec::Clock> clock;
    // The HTTPS session; the pinned control-plane session when null.
    http::Session* session = nullptr;
    // This process's messages of a subsystem since a time, oldest first, at most `limit`.
    std::function<std::vector<log::Entry>(std::chrono::system_clock::time_point since, std::string_view subsystem,
                                          std::size_t limit)>
        readLog;
    std::function<std::string()> osVersion;
  };

  explicit FeedbackReporter(Options options);

  // Reads the view model at once (on the main executor), then sends the
  // record once. Throws FeedbackSubmitError, or json::JsonError when the
  // record cannot be encoded (nothing is sent then).
  boost::asio::awaitable<void> submit(FeedbackKind kind, std::string message, bool attachTelemetry, bool attachLogs,
                                      const AppViewModel& viewModel) const;

  // The record as it would be sent now.
  FeedbackEnvelope envelope(FeedbackKind kind, std::string_view trimmedMessage, bool attachTelemetry, bool attachLogs,
                            const AppViewModel& viewModel) const;

  // SHA-256 of the lower-cased address, as 64 lower-case hex digits.
  static std::string hashEmail(std::string_view email);
  // The newest 150 points, oldest first.
  static std::vector<FeedbackEnvelope::TelemetrySample> telemetrySnapshot(const TelemetryHistory& history);
  // "[<category>] <message>" for this process's own lines of the last 600 s,
  // at most the 200 oldest, each redacted. `secrets` are removed wherever they appear.
  std::vector<std::string> recentLogs(const std::vector<std::string>& secrets) const;
  static std::string redactLogLine(std::string line, const std::vector<std::string>& secrets);
  // The sheet's footer: "v<version>", the chip when known, the status, joined by " · ".
  static std::string contextHint(const AppViewModel& viewModel);

  // Whitespace and line breaks removed from both ends.
  static std::string trimmed(std::string_view text);

 private:
  Options options_;
};

}  // namespace tolvane
