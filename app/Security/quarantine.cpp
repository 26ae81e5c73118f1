/*
 * Turns a refusal into a log line, an observer call and a background POST. The first two happen
 * under the mutex; after that a coroutine is spawned that takes the time, builds the JSON body and
 * sends it through the pinned session. What a report needs from its Quarantine sits in a shared
 * block that the coroutine keeps alive, so a report can finish after the Quarantine is gone. Codes
 * and their texts are converted through one table indexed by enumerator value.
 */
#include "app/Security/quarantine.h"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/Networking/pinned_session.h"
#include "app/bundle_identity.h"
#include "platform/exec/unix_milliseconds.h"
#include "platform/http/session.h"
#include "platform/log/logger.h"

namespace tolvane {
namespace {

// Entry i is the text of the enumerator with value i, so this table and the enum must change
// together: timeout has value 7 and reads kRawValues[7].
constexpr std::array<std::string_view, 23> kRawValues = {
    "scheme_denied",        "host_denied",          "ip_denied",
    "redirect_denied",      "content_type_denied",  "payload_too_large",
    "magic_bytes_mismatch", "timeout",              "http_status",
    "network_error",        "url_invalid",          "envelope_malformed",
    "envelope_unknown_kid", "envelope_skewed",      "envelope_replay",
    "envelope_bad_alg",     "envelope_bad_sig",     "model_hash_mismatch",
    "model_manifest_invalid", "model_manifest_unsigned", "model_load_failed",
    "model_output_invalid", "keychain_error",
};

const log::Logger& logger() {
  static const log::Logger instance(std::string(kAppBundleIdentifier) + ".provider", "Quarantine");
  return instance;
}

nlohmann::json textOrNull(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// A code outside the table makes at() throw std::out_of_range instead of reading past the end.
std::string_view rawValue(QuarantineCode code) { return kRawValues.at(static_cast<std::size_t>(code)); }

std::optional<QuarantineCode> quarantineCodeFromRaw(std::string_view text) {
  // Compares whole texts, case included; the matching index is the enumerator value by the table's
  // order.
  for (std::size_t i = 0; i < kRawValues.size(); ++i) {
    if (kRawValues[i] == text) return static_cast<QuarantineCode>(i);
  }
  return std::nullopt;
}

struct Quarantine::Shared {
  boost::urls::url apiBase;
  asio::any_io_executor executor;
  std::shared_ptr<const exec::Clock> clock;
  SessionToken sessionToken;
};

Quarantine::Quarantine(boost::urls::url apiBase, asio::any_io_executor executor,
                       std::shared_ptr<const exec::Clock> clock, SessionToken sessionToken)
    : shared_(std::make_shared<Shared>(Shared{std::move(apiBase), std::move(executor), std::move(clock),
                                              std::move(sessionToken)})) {}

// Takes the lock that record holds while it calls the observer, so once this returns the replaced
// observer is neither running nor called again from here. An empty sink turns observing off.
void Quarantine::setSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

std::string Quarantine::reportBody(QuarantineCode code, const std::optional<std::string>& taskId,
                                   const std::optional<std::string>& host, const std::optional<std::string>& message,
                                   exec::WallTime at) {
  nlohmann::json body = {
      {"code", rawValue(code)},
      {"task_id", textOrNull(taskId)},
      {"host", textOrNull(host)},
      {"message", textOrNull(message)},
      {"at", exec::milliseconds(at.time_since_epoch())},
  };
  // Texts come from peers and may hold ill-formed UTF-8: replace, never throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Quarantine::record(QuarantineCode code, std::optional<std::string> taskId, std::optional<std::string> host,
                        std::optional<std::string> message) {
  {
    // Held over both the log line and the observer call so that they share one order. The observer
    // must therefore not call record or setSink on this object: std::mutex is not recursive and
    // the call would block on itself.
    std::lock_guard lock(mutex_);
    logger().error("quarantine.{} host={} task={} msg={}", rawValue(code), host.value_or("-"), taskId.value_or("-"),
                   message.value_or(""));
    if (sink_) sink_(code, taskId, host, message);
  }
  // Everything comes in as a by-value parameter, not as a capture: the lambda object is gone once
  // record returns, while the coroutine frame keeps its parameters until the send ends.
  auto report = [](std::shared_ptr<Shared> shared, QuarantineCode code, std::optional<std::string> taskId,
                   std::optional<std::string> host, std::optional<std::string> message) -> asio::awaitable<void> {
    const exec::WallTime at = shared->clock->wallNow();
    http::Request request;
    request.method = "POST";
    request.url = shared->apiBase;
    // Replaces any path in apiBase; it does not append to it.
    request.url.set_path(kReportPath);
    request.headers.emplace_back("Content-Type", "application/json");
    // The token is asked for per report, so a session change between two reports takes effect. An
    // empty function or an absent token leaves the header out.
    if (shared->sessionToken) {
      if (auto token = shared->sessionToken()) request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    request.body = reportBody(code, taskId, host, message, at);
    try {
      // The response is discarded, so an error status from the server ends the report just as a
      // success does.
      co_await PinnedSession::pinned().send(std::move(request));
    } catch (const std::exception&) {
      // Best effort: the log line already recorded the event.
    }
  };
  asio::co_spawn(shared_->executor, report(shared_, code, std::move(taskId), std::move(host), std::move(message)),
                 asio::detached);
}

}  // namespace tolvane
