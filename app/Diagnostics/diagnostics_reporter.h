#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

namespace tolvane {

// Forwards crash reports to the control plane. On Linux the reports come from
// our own fatal-signal handler: it writes a small JSON report into a 0600
// spool file with async-signal-safe calls only; the next start posts each
// spooled report once to "/v1/diag/crash" and deletes it.
class DiagnosticsReporter {
 public:
  static constexpr std::string_view kEnabledKey = "diagnosticsEnabled";
  static constexpr std::string_view kCrashPath = "/v1/diag/crash";

  // The process-wide reporter: deployment API base, spool under the XDG state folder.
  static DiagnosticsReporter& shared();
  // The program's reporter, started once by each entry (desktop and
  // headless) with the API base it talks to: the crash handler installed and
  // the reports of earlier runs sent on `executor`, unless the owner opted
  // out. Lives for the process; a second call returns the first reporter.
  static DiagnosticsReporter& startForProgram(boost::urls::url apiBase, boost::asio::any_io_executor executor);
  DiagnosticsReporter(boost::urls::url apiBase, std::filesystem::path spoolFolder);

  // True unless the owner turned diagnostics off.
  static bool isEnabled();
  // Where spooled reports are sent from: subscribing starts sending them there,
  // so the reporter must outlive that work (the shared one lives for the
  // process). Without an executor nothing is sent.
  void setExecutor(boost::asio::any_io_executor executor) { executor_ = std::move(executor); }
  // Subscribes when enabled; otherwise logs that diagnostics are off.
  void start();
  // Installs the crash handler and, with an executor set, sends the reports
  // that earlier runs spooled.
  void subscribe();
  void unsubscribe();
  void setEnabled(bool enabled);
  bool subscribed() const noexcept { return subscribed_; }

  // Posts every spooled report once, deleting each after its post (sent or
  // refused alike); a report whose post fails in transport is dropped too.
  // When the owner turned diagnostics off, the reports are deleted unsent.
  boost::asio::awaitable<void> sendSpooledReports() const;
  // Never fails towards its caller; logs the outcome.
  boost::asio::awaitable<void> post(std::string path, std::string body, std::string kind) const;

  const std::filesystem::path& spoolFolder() const noexcept { return spoolFolder_; }

 private:
  boost::urls::url apiBase_;
  std::filesystem::path spoolFolder_;
  bool subscribed_ = false;
  std::optional<boost::asio::any_io_executor> executor_;
};

}  // namespace tolvane
