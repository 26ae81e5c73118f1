#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "platform/exec/asio.h"
#include "platform/exec/clock.h"

namespace tolvane {

// Why something the app received was refused; sent and logged as its raw text.
enum class QuarantineCode {
  scheme_denied,
  host_denied,
  ip_denied,
  redirect_denied,
  content_type_denied,
  payload_too_large,
  magic_bytes_mismatch,
  timeout,
  http_status,
  network_error,
  url_invalid,
  envelope_malformed,
  envelope_unknown_kid,
  envelope_skewed,
  envelope_replay,
  envelope_bad_alg,
  envelope_bad_sig,
  model_hash_mismatch,
  model_manifest_invalid,
  model_manifest_unsigned,
  model_load_failed,
  model_output_invalid,
  keychain_error,
};

std::string_view rawValue(QuarantineCode code);
// The code with this raw text; nothing for any other text.
std::optional<QuarantineCode> quarantineCodeFromRaw(std::string_view text);

// Records refused inputs: one log line, the optional observer, and a
// best-effort report to the control plane ("POST /v1/providers/quarantine")
// sent in the background. Recording never waits for the network and never
// fails; reports are not retried, queued or stored. Thread-safe: log lines and
// observer calls happen in the order callers arrive.
class Quarantine {
 public:
  using Sink = std::function<void(QuarantineCode code, const std::optional<std::string>& taskId,
                                  const std::optional<std::string>& host, const std::optional<std::string>& message)>;
  // The signed-in session's bearer token, if any.
  using SessionToken = std::function<std::optional<std::string>()>;

  static constexpr std::string_view kReportPath = "/v1/providers/quarantine";

  // Reports go to `apiBase` + kReportPath through the pinned session, on
  // `executor`, stamped with `clock`'s wall time when each report starts.
  Quarantine(boost::urls::url apiBase, asio::any_io_executor executor, std::shared_ptr<const exec::Clock> clock,
             SessionToken sessionToken);

  void record(QuarantineCode code, std::optional<std::string> taskId = std::nullopt,
              std::optional<std::string> host = std::nullopt, std::optional<std::string> message = std::nullopt);
  void setSink(Sink sink);

  // The report: exactly "code", "task_id", "host", "message" (string or
  // null) and "at" (milliseconds since 1970, not rounded).
  static std::string reportBody(QuarantineCode code, const std::optional<std::string>& taskId,
                                const std::optional<std::string>& host, const std::optional<std::string>& message,
                                exec::WallTime at);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  Sink sink_;
};

}  // namespace tolvane
