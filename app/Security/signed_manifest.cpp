/*
 * Fetches the signed model manifest, verifies it and hands out shared immutable documents. An
 * ordinary request goes through verifiedDocument to the cache, whose loader runs
 * fetchUncachedVerifiedDocument; that sends the request under a deadline and passes the body to
 * verifyResponseBody. Qualification requests use the same fetch but bypass the cache, and their
 * payload is then checked against the assignment. Fetches record their outcome in one failure log,
 * which verifiedDocument reads to explain why it returned null. Failures travel as short reason
 * codes and null documents, not as exceptions.
 */
#include "app/Security/signed_manifest.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/url/parse.hpp>

#include "app/Networking/pinned_session.h"
#include "app/Security/envelope.h"
#include "app/Security/json_quoting.h"
#include "app/Security/manifest_fetch_deadline.h"
#include "app/Security/phase_telemetry.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/unix_milliseconds.h"
#include "platform/http/session.h"

namespace tolvane {
namespace {

using envelope_detail::appendQuoted;
using json::Json;

// Compact JSON with every object's keys in byte order. Throws json::JsonError
// when a value cannot be written.
void appendSorted(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Pointers are sorted instead of the members, so no subtree is copied. They stay valid
      // because value is not changed during the call.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // std::string compares bytes as unsigned, so keys that start with a non-ASCII byte come
      // after ASCII ones. For example, {"b":1,"a":2} is written as {"a":2,"b":1}.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out += ',';
        appendQuoted(*members[i].first, out);
        out += ':';
        // The recursion sorts nested objects too, and its depth follows the nesting of the input.
        appendSorted(*members[i].second, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        // Elements keep their order, since array order is part of the value.
        appendSorted(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      appendQuoted(value.get_ref<const std::string&>(), out);
      return;
    default:
      out += json::dump(value);  // numbers, booleans, null; refuses non-finite numbers
  }
}

// The switch has no default, so a compiler can warn when a new case lacks a code. The return after
// it covers a value outside the enumeration.
std::string verifyFailureCode(Envelope::VerifyError::Case c) {
  using C = Envelope::VerifyError::Case;
  switch (c) {
    case C::unknownKid: return "envelope_unknown_kid";
    case C::skewedTimestamp: return "envelope_skewed";
    case C::unsupportedAlgorithm: return "envelope_bad_alg";
    case C::malformed: return "envelope_malformed";
    case C::nonceReplay: return "envelope_replay";
    case C::signatureInvalid: return "envelope_bad_sig";
  }
  return "envelope_malformed";
}

// A negative span counts as zero, and fractions are cut off: 2.7 ms gives 2.
std::int64_t elapsedMs(exec::MonotonicTime from, exec::MonotonicTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(to - from, exec::Duration::zero())).count();
}

// Plain range checks do not depend on the locale. A token made of these bytes has no space or line
// break, which matters because it is placed in a request header.
bool isTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Lets a plain function that returns an awaitable answer null without starting a fetch.
asio::awaitable<SignedManifest::Document> none() { co_return nullptr; }

// The cache's loader: the uncached fetch without a qualification token.
asio::awaitable<std::optional<SignedManifest::Document>> loadForCache(SignedManifest* manifest,
                                                                      exec::Duration timeout) {
  SignedManifest::Document document = co_await manifest->fetchUncachedVerifiedDocument(timeout, std::nullopt);
  // A failed fetch reaches the cache as an empty optional, not as a document that happens to be
  // null.
  if (!document) co_return std::nullopt;
  co_return document;
}

// Awaits the fetch, then returns its document only if the payload names this task and has not
// expired. The parameters are taken by value because the body runs after the call that created the
// coroutine has returned.
asio::awaitable<SignedManifest::Document> checkQualification(asio::awaitable<SignedManifest::Document> fetch,
                                                             std::string taskId,
                                                             std::function<exec::WallTime()> wallNow) {
  SignedManifest::Document document = co_await std::move(fetch);
  if (!document) co_return nullptr;
  const Json& payload = document->payload;
  const auto id = payload.find("qualification_task_id");
  const auto expires = payload.find("qualification_expires_at");
  // The type test must come before get_ref, which throws on a value that is not a string.
  if (id == payload.end() || !id->is_string() || id->get_ref<const std::string&>() != taskId) co_return nullptr;
  // The clock is read after the download, so time spent fetching counts. The expiry is in Unix
  // milliseconds and must lie strictly ahead: one equal to the current time is refused.
  if (expires == payload.end() || !expires->is_number() || !(expires->get<double>() > exec::unixMilliseconds(wallNow()))) {
    co_return nullptr;
  }
  co_return document;
}

}  // namespace

// ---- VerifiedDocument

bool SignedManifest::VerifiedDocument::isRecent(exec::BootTime now, exec::WallTime wallNow) const {
  // A negative age means the boot clock reads earlier than the fetch, and the document is refused.
  // The signature may lie on either side of the wall clock: 239 s away passes, 240 s does not.
  const exec::Duration age = now - fetchedAt;
  return age >= exec::Duration::zero() && age < manifest_cache_timing::kMaximumAge &&
         std::chrono::abs(wallNow - signedAt) < kRecentSignature;
}

// ---- FailureLog

void SignedManifest::FailureLog::recordFailure(std::string code) {
  std::lock_guard lock(mutex_);
  // Successes count as well, so verifiedDocument can tell from this number whether any attempt
  // ended while it waited.
  ++attemptCount_;
  lastFailure_ = std::move(code);
}

// Clears only the last failure; the text from noteUnavailable stays until the next such call.
void SignedManifest::FailureLog::recordSuccess() {
  std::lock_guard lock(mutex_);
  ++attemptCount_;
  lastFailure_.reset();
}

// Fixes the reason as it stands now, so later attempts do not change it. After "http_503", the
// prefix "retry_backoff" gives "retry_backoff after http_503"; no prefix gives "http_503".
void SignedManifest::FailureLog::noteUnavailable(std::optional<std::string> prefix) {
  std::lock_guard lock(mutex_);
  std::string last = lastFailure_.value_or("no_verified_document");
  unavailable_ = prefix ? *prefix + " after " + last : std::move(last);
}

std::optional<std::string> SignedManifest::FailureLog::lastFailure() const {
  std::lock_guard lock(mutex_);
  return lastFailure_;
}

std::optional<std::string> SignedManifest::FailureLog::unavailable() const {
  std::lock_guard lock(mutex_);
  return unavailable_;
}

std::int64_t SignedManifest::FailureLog::attemptCount() const {
  std::lock_guard lock(mutex_);
  return attemptCount_;
}

// Both fields are read under one lock, so the message cannot mix the states before and after a
// concurrent update.
std::string SignedManifest::FailureLog::unavailableMessage() const {
  std::lock_guard lock(mutex_);
  return "signed model manifest is unavailable (" + unavailable_.value_or(lastFailure_.value_or("unknown")) + ")";
}

// ---- SignedManifest

SignedManifest::SignedManifest(Config config) : config_(std::move(config)) {
  if (config_.session == nullptr) config_.session = &PinnedSession::pinned();
  VerifiedManifestCache<Document>::Options options;
  // The loader keeps a raw pointer to this object, which is one reason the class cannot be copied.
  options.load = [this](exec::Duration timeout) { return loadForCache(this, timeout); };
  options.clockSource = config_.clock;
  // Without a configured delay, one random draw serves this instance for life, so separate app
  // instances tend not to refresh in step.
  options.refreshDelay = config_.refreshDelay.value_or(manifest_cache_timing::uniform(
      manifest_cache_timing::kMinimumRefreshDelay, manifest_cache_timing::kMaximumRefreshDelay));
  options.retryJitter = config_.retryJitter;
  recent_ = VerifiedManifestCache<Document>::create(config_.executor, std::move(options));
}

// Returns null so that a caller can record the reason and finish in one co_return.
SignedManifest::Document SignedManifest::fail(std::string code) {
  failures_.recordFailure(std::move(code));
  return nullptr;
}

// The cancelled flag wins over the exception type, because a cancelled transfer may surface as a
// transport error. Otherwise the error is rethrown to find its type: an http::Error with code 7
// gives "fetch_urlerror_7". The pointer must not be null.
std::string SignedManifest::fetchFailureReason(std::exception_ptr error, bool taskCancelled) {
  if (taskCancelled) return "fetch_cancelled";
  try {
    std::rethrow_exception(error);
  } catch (const http::Error& e) {
    return "fetch_urlerror_" + std::to_string(e.code());
  } catch (const exec::CancellationError&) {
    return "fetch_cancelled";
  } catch (...) {
    return "fetch_failed";
  }
}

// Works in a fixed order: parse, check the wrapper, verify the envelope, then serialise it. The
// first step that fails decides the reason code, and no document is returned unless all have
// passed.
std::variant<SignedManifest::VerifiedDocument, std::string> SignedManifest::verifyResponseBody(std::string_view body,
                                                                                          exec::WallTime wallNow,
                                                                                          exec::Clock& clock) {
  const exec::MonotonicTime t1 = clock.monotonicNow();
  Json parsed;
  try {
    parsed = json::parse(body);
  } catch (const json::JsonError&) {
    return std::string("unparseable_json");
  }
  // Valid JSON that is not an object, such as [], gets the same code as broken JSON.
  if (!parsed.is_object()) return std::string("unparseable_json");
  const auto isSigned = parsed.find("signed");
  const auto manifest = parsed.find("manifest");
  // The type is tested before get, so "signed": 1 or "signed": "true" is refused without an
  // exception.
  if (isSigned == parsed.end() || !isSigned->is_boolean() || !isSigned->get<bool>() || manifest == parsed.end() ||
      !manifest->is_object()) {
    return std::string("unsigned_manifest");
  }

  const exec::MonotonicTime t2 = clock.monotonicNow();
  Envelope::NonceCache nonces;  // one per fetch: replays are never detected across fetches
  nonces.ttl = kNonceTtl;
  Envelope::VerifyResult verified =
      Envelope::verify(*manifest, wallNow, kSkewTolerance, nonces, Envelope::domainModelManifest());
  if (!verified.ok()) return verifyFailureCode(verified.error().kind());

  // The signing time is read only once verification has succeeded. A missing or non-numeric value
  // yields a reason code instead of an exception.
  const auto sig = manifest->find("sig");
  if (sig == manifest->end() || !sig->is_object()) return std::string("unsigned_manifest");
  const auto signedAt = sig->find("signed_at");
  if (signedAt == sig->end() || !signedAt->is_number()) return std::string("unsigned_manifest");

  VerifiedDocument document;
  try {
    // The whole envelope is written, "sig" included, and not just the payload. Sorting makes the
    // text independent of the key order in the response.
    appendSorted(*manifest, document.signedEnvelopeJSON);
  } catch (const json::JsonError&) {
    return std::string("envelope_too_large");
  }
  // The limit applies to the re-serialised text, not to the response body; exactly
  // kMaximumEnvelopeBytes still passes.
  if (document.signedEnvelopeJSON.empty() || document.signedEnvelopeJSON.size() > kMaximumEnvelopeBytes) {
    return std::string("envelope_too_large");
  }
  const exec::MonotonicTime t3 = clock.monotonicNow();
  // The payload comes from the verification result, not from the parsed response.
  document.payload = std::move(verified.verified().payload);
  // Verified inside the skew window, so a representable time.
  document.signedAt = exec::wallTimeFromUnixMilliseconds(signedAt->get<double>());
  // t3 is taken after serialising, so the verify time includes it. With t1 = 0, t2 = 2.7 ms and t3
  // = 10 ms, the timings are 2 and 7.
  document.timings = {{"authorization_parse_ms", elapsedMs(t1, t2)}, {"authorization_verify_ms", elapsedMs(t2, t3)}};
  return document;
}

// Failures leave through fail and a success through recordSuccess, so a finished fetch raises the
// attempt count by one.
asio::awaitable<SignedManifest::Document> SignedManifest::fetchUncachedVerifiedDocument(
    exec::Duration timeout, std::optional<std::string> qualificationToken, exec::CancelToken token) {
  exec::Clock& clock = *config_.clock;
  const exec::MonotonicTime t0 = clock.monotonicNow();
  // Taken before the request is sent, so a slow download already counts towards the document's
  // age.
  const exec::BootTime fetchedAt = clock.bootNow();

  std::string text = config_.apiBase + std::string(kPath);
  if (qualificationToken) text += kQualificationSuffix;
  // The parse result is a view into text, which must therefore stay alive while the result is
  // used.
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) co_return fail("bad_url");

  http::Request request;
  request.method = "GET";
  request.url = *url;
  if (qualificationToken) request.headers.emplace_back("Authorization", "Bearer " + *qualificationToken);

  http::Response response;
  std::exception_ptr error;
  try {
    // Named, not temporaries of the co_await expression (GCC 12 may destroy those twice).
    http::Session* session = config_.session;
    // The lambda owns the request and moves it out when called, so it is mutable and good for one
    // call only.
    auto send = [session, request = std::move(request)](exec::CancelToken&) mutable {
      return session->send(std::move(request));
    };
    auto bounded = ManifestFetchDeadline::run(config_.clock, timeout, token, std::move(send));
    response = co_await std::move(bounded);
  } catch (...) {
    error = std::current_exception();
  }
  // The token is asked after the failure, so a cancellation is reported as such whatever exception
  // it caused.
  if (error) co_return fail(fetchFailureReason(error, token.isCancelled()));
  // Only 200 is accepted; a 304, for example, is recorded as "http_304".
  if (response.status != 200) co_return fail("http_" + std::to_string(response.status));
  const exec::MonotonicTime t1 = clock.monotonicNow();

  // The wall clock is read after the response has arrived, so the signing time is judged against
  // the moment of verification.
  auto verified = verifyResponseBody(response.body, clock.wallNow(), clock);
  if (auto* code = std::get_if<std::string>(&verified)) co_return fail(std::move(*code));
  auto document = std::make_shared<VerifiedDocument>(std::move(std::get<VerifiedDocument>(verified)));
  // verifyResponseBody leaves this field unset. It is filled in here, before the document is
  // shared as const.
  document->fetchedAt = fetchedAt;
  document->timings["authorization_fetch_ms"] = elapsedMs(t0, t1);
  failures_.recordSuccess();
  co_return document;
}

asio::awaitable<SignedManifest::Document> SignedManifest::verifiedDocument(exec::TaskContext context,
                                                                           exec::Duration maxAge,
                                                                           exec::Duration timeout, bool forceRefresh) {
  // Compared with the count after the read. If it is 4 both times, no attempt ended in between and
  // the reason gets the "retry_backoff" prefix; if it is 5, the last failure speaks for itself.
  // The count belongs to the instance, so attempts for concurrent callers move it too.
  const std::int64_t attemptsBefore = failures_.attemptCount();
  auto read = co_await recent_->document(maxAge, timeout, forceRefresh, context.token());
  if (!read) {
    failures_.noteUnavailable(failures_.attemptCount() == attemptsBefore ? std::optional<std::string>("retry_backoff")
                                                                         : std::nullopt);
    co_return nullptr;
  }
  Document document = read->lease.value;
  // Checked again here because maxAge says nothing about the signing time. If the last attempt
  // succeeded, the reason reads "document_expired after no_verified_document".
  if (!document->isRecent(config_.clock->bootNow(), config_.clock->wallNow())) {
    failures_.noteUnavailable("document_expired");
    co_return nullptr;
  }
  PhaseTelemetry::record(context, "authorization_cache_hit", read->cacheHit ? 1 : 0);
  PhaseTelemetry::record(context, "authorization_shared_refresh", read->sharedRefresh ? 1 : 0);
  // The timings describe a fetch, so they are left out when the answer came from memory.
  if (!read->cacheHit) {
    for (const auto& [key, value] : document->timings) PhaseTelemetry::record(context, key, value);
  }
  co_return document;
}

asio::awaitable<SignedManifest::Document> SignedManifest::fetchQualificationDocument(const TaskAssignment& assignment,
                                                                                     const OfferingTables& offering,
                                                                                     exec::CancelToken token) {
  // A plain function: the checks run at the call, so the arguments need not outlive it.
  if (assignment.executionMode != "marketplace_standard_mlx_cold_qualification" ||
      !ProviderExecutionPolicy::accepts(assignment, offering)) {
    // A refused assignment sends no request and leaves the failure log as it was.
    return none();
  }
  const std::optional<std::string>& qualificationToken = assignment.requirements.mlxColdQualificationToken;
  // A token of exactly kMaximumQualificationTokenBytes passes; one byte more is refused.
  if (!qualificationToken || qualificationToken->size() > kMaximumQualificationTokenBytes ||
      !std::all_of(qualificationToken->begin(), qualificationToken->end(), isTokenByte)) {
    return none();
  }
  // The token, the id and the clock pointer are copied into the coroutines, so the assignment may
  // go away. The fetch still uses this object, which must outlive the returned awaitable.
  return checkQualification(fetchUncachedVerifiedDocument(std::chrono::seconds(10), *qualificationToken, std::move(token)),
                            assignment.id, [clock = config_.clock] { return clock->wallNow(); });
}

}  // namespace tolvane
