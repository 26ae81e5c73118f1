#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/Security/verified_manifest_cache.h"
#include "app/provider_execution_policy.h"
#include "app/task_assignment.h"
#include "platform/exec/task_context.h"
#include "platform/json/strict_json.h"

namespace tolvane::http {
class Session;
}

namespace tolvane {

// The coordinator's signed model manifest: fetched from the control plane
// over the pinned session, verified against the router keys in the
// model-manifest domain, and kept in one cache so that jobs running at the
// same time share one fetch. Also fetches the per-assignment qualification
// manifest (never cached), records why the last attempt failed, and composes
// the text a job fails with when no manifest is available. Nothing is
// persisted: a restarted app starts with an empty cache and failure log.
// The app shell creates the one instance (with the executor of its cache
// and "https://" + the control-plane API host); it must outlive its loads.
class SignedManifest {
 public:
  static constexpr std::string_view kPath = "/v1/system/model-manifest";
  static constexpr std::string_view kQualificationSuffix = "/qualification";
  static constexpr std::chrono::milliseconds kSkewTolerance{300'000};
  static constexpr std::chrono::milliseconds kNonceTtl{360'000};
  static constexpr std::chrono::milliseconds kRecentSignature{240'000};
  static constexpr std::size_t kMaximumEnvelopeBytes = 2'097'152;
  static constexpr std::size_t kMaximumQualificationTokenBytes = 2'000;

  struct VerifiedDocument {
    json::Json payload;              // the envelope's verified "payload"
    std::string signedEnvelopeJSON;  // the envelope, keys sorted, compact; handed to the compute service
    exec::BootTime fetchedAt{};      // boot-clock time when the fetch started
    exec::WallTime signedAt{};       // "sig"."signed_at"
    std::map<std::string, std::int64_t> timings;  // authorization_{fetch,parse,verify}_ms

    // Usable: fetched less than 120 s ago and signed less than 240 s away
    // from the wall clock (either side).
    bool isRecent(exec::BootTime now, exec::WallTime wallNow) const;
  };
  using Document = std::shared_ptr<const VerifiedDocument>;

  // Why callers got no document. Every read and write holds the lock.
  class FailureLog {
   public:
    void recordFailure(std::string code);
    void recordSuccess();
    // "<prefix> after <last failure or no_verified_document>", or that text alone.
    void noteUnavailable(std::optional<std::string> prefix);
    std::optional<std::string> lastFailure() const;
    std::optional<std::string> unavailable() const;
    std::int64_t attemptCount() const;
    // "signed model manifest is unavailable (<unavailable, else last failure, else unknown>)"
    std::string unavailableMessage() const;

   private:
    mutable std::mutex mutex_;
    std::optional<std::string> lastFailure_;
    std::optional<std::string> unavailable_;
    std::int64_t attemptCount_ = 0;
  };

  struct Config {
    asio::any_io_executor executor;
    // The control plane's fixed API origin, e.g. "https://api.tolvane.net".
    std::string apiBase;
    std::shared_ptr<exec::Clock> clock;  // required
    // Null: the pinned control-plane session.
    http::Session* session = nullptr;
    // Null: drawn uniformly from [75, 95] s once.
    std::optional<exec::Duration> refreshDelay;
    // Null: uniform in [0.8, 1.2] per failure.
    std::function<double()> retryJitter;
  };

  explicit SignedManifest(Config config);
  SignedManifest(const SignedManifest&) = delete;
  SignedManifest& operator=(const SignedManifest&) = delete;

  // A fresh, recent document, or null. Records "authorization_cache_hit",
  // "authorization_shared_refresh" and (unless answered from memory) the
  // fetch's timings into the context's phase telemetry. Never throws.
  asio::awaitable<Document> verifiedDocument(exec::TaskContext context, exec::Duration maxAge, exec::Duration timeout,
                                             bool forceRefresh);

  // The qualification manifest of a cold-qualification assignment, fetched
  // anew each time with its token, or null. The assignment must pass the
  // execution policy under `offering`; the document must name the
  // assignment's id and must not have expired.
  asio::awaitable<Document> fetchQualificationDocument(const TaskAssignment& assignment,
                                                       const OfferingTables& offering, exec::CancelToken token = {});

  std::string unavailableMessage() const { return failures_.unavailableMessage(); }
  const FailureLog& failures() const { return failures_; }

  // One fetch and verification, without the cache; null on failure, whose
  // reason code the failure log records.
  asio::awaitable<Document> fetchUncachedVerifiedDocument(exec::Duration timeout,
                                                          std::optional<std::string> qualificationToken,
                                                          exec::CancelToken token = {});

  // What follows a 200 response: parse the body, check {"signed": true,
  // "manifest": {...}}, verify the envelope at `wallNow`, re-serialise it.
  // The document (parse and verify timings filled, fetchedAt left at the
  // clock's origin) or the reason code.
  static std::variant<VerifiedDocument, std::string> verifyResponseBody(std::string_view body, exec::WallTime wallNow,
                                                                        exec::Clock& clock);

  // The reason code of a fetch error: "fetch_urlerror_<code>" for transport
  // errors, "fetch_cancelled" when the fetching task was cancelled, else
  // "fetch_failed" (deadline failures included).
  static std::string fetchFailureReason(std::exception_ptr error, bool taskCancelled);

 private:
  Document fail(std::string code);

  Config config_;
  FailureLog failures_;
  std::shared_ptr<VerifiedManifestCache<Document>> recent_;
};

}  // namespace tolvane
