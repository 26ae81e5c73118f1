/*
 * Gathers a feedback message with app, system and account context, plus telemetry and log lines on
 * request, and posts it as JSON. submit() drives the work: it trims the text, has envelope() take
 * a snapshot of the view model, encodes it, then races the HTTP exchange against a deadline. Log
 * lines pass through the redaction helpers before they enter the record, while the message itself
 * is only trimmed. Empty input, transport trouble and rejected replies reach the caller as
 * FeedbackSubmitError; an encoding failure keeps its own type.
 */
#include "app/feedback_reporter.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "app/Networking/pinned_session.h"
#include "app/app_version.h"
#include "app/app_view_model.h"
#include "app/bundle_identity.h"
#include "app/update_manager.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/race.h"
#include "platform/http/http_error.h"
#include "platform/http/session.h"
#include "platform/log/logger.h"
#include "platform/unicode/unicode.h"

namespace tolvane {

namespace {

const log::Logger& feedbackLog() {
  static const log::Logger logger(kAppBundleIdentifier, "feedback");
  return logger;
}

constexpr std::string_view kFeedbackSpace = " \t\n\r\v\f";

// Uses the JSON encoder as the test: a throw while encoding the text means no. submit() asks this
// before it quotes a reply body in a log line and an error.
bool isUtf8(std::string_view text) {
  try {
    json::Json probe = text;
    (void)probe.dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// "PRETTY_NAME (kernel release)": the distribution and the running kernel.
std::string linuxVersionText() {
  // Stays in place when the file can't be opened, since getline then fails at once, or when it
  // names no distribution.
  std::string pretty = "Linux";
  std::ifstream file("/etc/os-release");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=", so the value starts right after the equals sign. A
    // quoted value of 8 characters then keeps the 6 between its quotes. The loop doesn't stop at a
    // match, so the last non-empty value wins.
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    if (!value.empty()) pretty = value;
  }
  utsname names{};
  if (uname(&names) == 0) pretty += std::string(" (") + names.release + ")";
  return pretty;
}

// ---- Redaction of attached log lines.

bool isEmailLocalChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
bool isEmailDomainChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; }
bool isTokenChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '=' || c == '+'; }

// An empty needle is found at every position and would keep the loop inserting forever, hence the
// early return. The search resumes after the inserted text, because the needle may occur in the
// replacement itself: "red" is part of "<redacted>".
void replaceAll(std::string& text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + replacement.size())) {
    text.replace(at, needle.size(), replacement);
  }
}

void redactEmails(std::string& text) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && isEmailLocalChar(static_cast<unsigned char>(text[begin - 1]))) --begin;
    std::size_t end = at + 1;
    while (end < text.size() && isEmailDomainChar(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view domain(text.data() + at + 1, end - at - 1);
    // An '@' with nothing usable before it, or with no dot in what follows, is left alone:
    // "user@localhost" stays as it is.
    if (begin == at || domain.find('.') == std::string_view::npos) continue;
    text.replace(begin, end - begin, "<email>");
    // The text has changed length, so the old position of the '@' no longer holds; the search goes
    // on from inside the marker, which contains no '@'.
    at = begin;
  }
}

// Bearer credentials and long runs that look like keys or tokens (JWTs, hex
// or base64 secrets): at least 32 characters with letters and digits.
void redactTokens(std::string& text) {
  static constexpr std::string_view kBearer = "Bearer ";
  for (auto at = text.find(kBearer); at != std::string::npos; at = text.find(kBearer, at + 1)) {
    std::size_t begin = at + kBearer.size();
    std::size_t end = begin;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"') ++end;
    // The word "Bearer " is kept and only the credential goes, up to the next whitespace or double
    // quote. The next search starts past this match, so the loop moves on.
    if (end > begin) text.replace(begin, end - begin, "<redacted>");
  }
  // The second pass splits the line into runs of token characters and copies everything else as it
  // is. Markers set earlier survive it: '<' and '>' end a run, and "redacted" is short and has no
  // digits.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!isTokenChar(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    bool letters = false;
    bool digits = false;
    while (end < text.size() && isTokenChar(static_cast<unsigned char>(text[end]))) {
      letters = letters || std::isalpha(static_cast<unsigned char>(text[end]));
      digits = digits || std::isdigit(static_cast<unsigned char>(text[end]));
      ++end;
    }
    // All three conditions must hold. A 36-character UUID with letters and digits is replaced,
    // since '-' counts as a token character; a run of 40 letters without a digit is kept.
    if (end - i >= 32 && letters && digits) {
      out += "<redacted>";
    } else {
      out.append(text, i, end - i);
    }
    i = end;
  }
  text = std::move(out);
}

// Values of fields that carry what a job was about: prompts, inputs, outputs.
void redactJobContent(std::string& text) {
  static constexpr std::string_view kFields[] = {"prompt", "input", "inputs", "content", "text", "messages",
                                                 "output", "result", "query", "instructions"};
  for (std::string_view field : kFields) {
    // A hit counts only when it stands as a key, either in double quotes or directly followed by
    // '=' or ':' with no letter or digit before it. The "text" inside "context=" is therefore
    // skipped. Both forms keep the key and replace the value: "input=abc, n=2" becomes
    // "input=<redacted>, n=2".
    for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
      bool quotedKey = at > 0 && text[at - 1] == '"' && at + field.size() < text.size() && text[at + field.size()] == '"';
      bool bareKey = (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) &&
                     at + field.size() < text.size() &&
                     (text[at + field.size()] == '=' || text[at + field.size()] == ':');
      if (!quotedKey && !bareKey) continue;
      // A quoted key ends one character later, at its closing quote. Spaces are allowed on either
      // side of the separator that follows.
      std::size_t pos = at + field.size() + (quotedKey ? 1 : 0);
      while (pos < text.size() && text[pos] == ' ') ++pos;
      if (pos >= text.size() || (text[pos] != ':' && text[pos] != '=')) continue;
      ++pos;
      while (pos < text.size() && text[pos] == ' ') ++pos;
      if (pos >= text.size()) continue;
      std::size_t end = pos;
      if (text[pos] == '"') {
        end = pos + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        // The scan steps over a backslash and the character after it, so an escaped quote doesn't
        // end the value. That step can pass the end of the line, as can a missing closing quote,
        // and the clamp brings the end back into range.
        end = std::min(end + 1, text.size());
      } else if (text[pos] == '[' || text[pos] == '{') {
        // A structured value runs to the end of the line: it cannot be told apart safely.
        end = text.size();
      } else {
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != ',') ++end;
      }
      if (end > pos) text.replace(pos, end - pos, "<redacted>");
    }
  }
}

}  // namespace

std::string_view toWire(FeedbackKind kind) noexcept {
  switch (kind) {
    case FeedbackKind::bug: return "bug";
    case FeedbackKind::feature: return "feature";
    case FeedbackKind::question: return "question";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind isn't handled.
  return "bug";
}

std::string_view label(FeedbackKind kind) noexcept {
  switch (kind) {
    case FeedbackKind::bug: return "Bug";
    case FeedbackKind::feature: return "Feature idea";
    case FeedbackKind::question: return "Question";
  }
  return "Bug";
}

std::string_view placeholder(FeedbackKind kind) noexcept {
  switch (kind) {
    case FeedbackKind::bug: return "What happened? What did you expect to see instead?";
    case FeedbackKind::feature: return "What would you like Tolvane to do?";
    case FeedbackKind::question: return "Ask us anything \u2014 usage, setup, payouts\u2026";
  }
  return "";
}

json::Json FeedbackEnvelope::toJson() const {
  // Rejects NaN and infinity, which JSON numbers can't express, and names the field in the error.
  // submit() encodes before it sends, so such a value stops the submission before any request.
  auto finite = [](double value, const char* path) {
    if (!std::isfinite(value)) {
      throw json::JsonError(json::JsonError::Kind::nonFinite, path, "not a finite number");
    }
    return value;
  };
  json::Json out = json::Json::object();
  out["kind"] = kind;
  out["message"] = message;
  out["appVersion"] = appVersion;
  out["appBuild"] = appBuild;
  out["bundleId"] = bundleId;
  out["osVersion"] = osVersion;
  // Empty optionals leave their key out of the object instead of writing null.
  if (chip) out["chip"] = *chip;
  if (memoryGB) out["memoryGB"] = *memoryGB;
  out["connectionStatus"] = connectionStatus;
  if (emailHash) out["emailHash"] = *emailHash;
  if (attachedTelemetry) {
    json::Json samples = json::Json::array();
    for (const auto& sample : *attachedTelemetry) {
      json::Json item = json::Json::object();
      item["t"] = finite(sample.t, "attachedTelemetry.t");
      item["cpu"] = finite(sample.cpu, "attachedTelemetry.cpu");
      item["gpu"] = finite(sample.gpu, "attachedTelemetry.gpu");
      item["ane"] = finite(sample.ane, "attachedTelemetry.ane");
      item["thermal"] = sample.thermal;
      samples.push_back(std::move(item));
    }
    out["attachedTelemetry"] = std::move(samples);
  }
  if (attachedLogs) out["attachedLogs"] = *attachedLogs;
  out["submittedAt"] = finite(submittedAt, "submittedAt");
  return out;
}

FeedbackSubmitError FeedbackSubmitError::httpStatus(std::int64_t status, std::string body) {
  // The text is built before body is moved into the error on the next line; the other order would
  // read a moved-from string. Body "too long" with status 413 reads "too long (HTTP 413)".
  std::string text = body + " (HTTP " + std::to_string(status) + ")";
  return FeedbackSubmitError(Kind::http, status, std::move(body), text);
}

FeedbackSubmitError FeedbackSubmitError::transport(std::string message) {
  return FeedbackSubmitError(Kind::transport, 0, {}, message);
}

FeedbackSubmitError FeedbackSubmitError::empty() { return FeedbackSubmitError(Kind::empty, 0, {}, kEmptyText); }

FeedbackReporter::FeedbackReporter(Options options) : options_(std::move(options)) {
  // The clock has no default and is used for the log window, the submission time and the timeout.
  // The two functions below get defaults, so later code calls them without a check.
  if (!options_.clock) throw std::invalid_argument("the feedback reporter needs a clock");
  if (!options_.readLog) options_.readLog = &log::recentEntries;
  if (!options_.osVersion) options_.osVersion = &linuxVersionText;
}

// Cuts only the ASCII whitespace listed in kFeedbackSpace. Text made of nothing else gives an
// empty string, which submit() refuses.
std::string FeedbackReporter::trimmed(std::string_view text) {
  auto first = text.find_first_not_of(kFeedbackSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kFeedbackSpace);
  return std::string(text.substr(first, last - first + 1));
}

std::string FeedbackReporter::hashEmail(std::string_view email) {
  return crypto::sha256Hex(std::string_view(unicode::toLower(email)));
}

std::vector<FeedbackEnvelope::TelemetrySample> FeedbackReporter::telemetrySnapshot(const TelemetryHistory& history) {
  const auto& points = history.points();
  // Drops points from the front so that at most kMaxTelemetrySamples remain, the last ones in the
  // history. The comparison comes first because the sizes are unsigned and the subtraction would
  // wrap on a short history.
  std::size_t skip = points.size() > kMaxTelemetrySamples ? points.size() - kMaxTelemetrySamples : 0;
  std::vector<FeedbackEnvelope::TelemetrySample> out;
  out.reserve(points.size() - skip);
  for (auto it = points.begin() + static_cast<std::ptrdiff_t>(skip); it != points.end(); ++it) {
    double t = std::chrono::duration<double>(it->t.time_since_epoch()).count();
    out.push_back({t, it->cpu, it->gpu, it->ane, std::string(toWire(it->thermal))});
  }
  return out;
}

std::string FeedbackReporter::redactLogLine(std::string line, const std::vector<std::string>& secrets) {
  // The cut comes first and bounds the work of every pass below. Known secrets go next, matched
  // exactly while the other passes haven't yet rewritten the text around them.
  if (line.size() > kMaxLogLineBytes) line.resize(kMaxLogLineBytes);
  for (const auto& secret : secrets) replaceAll(line, secret, "<redacted>");
  redactJobContent(line);
  redactEmails(line);
  redactTokens(line);
  return line;
}

std::vector<std::string> FeedbackReporter::recentLogs(const std::vector<std::string>& secrets) const {
  std::vector<std::string> lines;
  try {
    auto since = options_.clock->wallNow() - kLogWindow;
    for (const auto& entry : options_.readLog(since, kAppBundleIdentifier, kMaxLogLines)) {
      lines.push_back(redactLogLine("[" + entry.category + "] " + entry.message, secrets));
      // Holds the limit even if the reader returns more entries than it was asked for.
      if (lines.size() == kMaxLogLines) break;
    }
  } catch (const std::exception&) {
    // Lines gathered before the failure are dropped too, and the feedback is still sent.
    lines.clear();  // an unreadable log gives an empty list
  }
  return lines;
}

std::string FeedbackReporter::contextHint(const AppViewModel& viewModel) {
  std::string hint = "v" + std::string(appVersion());
  if (viewModel.state().capability) hint += " \u00b7 " + viewModel.state().capability->chip;
  hint += " \u00b7 " + std::string(toWire(viewModel.state().connectionStatus));
  return hint;
}

FeedbackEnvelope FeedbackReporter::envelope(FeedbackKind kind, std::string_view trimmedMessage, bool attachTelemetry,
                                            bool attachLogs, const AppViewModel& viewModel) const {
  const AppViewState& state = viewModel.state();
  FeedbackEnvelope record;
  record.kind = std::string(toWire(kind));
  record.message = std::string(trimmedMessage);
  record.appVersion = appVersion();
  record.appBuild = UpdateManager::currentBuild();
  record.bundleId = kAppBundleIdentifier;
  record.osVersion = options_.osVersion();
  if (state.capability) {
    record.chip = state.capability->chip;
    record.memoryGB = state.capability->memoryGB;
  }
  record.connectionStatus = std::string(toWire(state.connectionStatus));
  // The account's address enters this field only as a hash. Without a session the field stays
  // empty.
  if (state.session) record.emailHash = hashEmail(state.session->email);
  if (attachTelemetry) {
    record.attachedTelemetry = telemetrySnapshot(const_cast<AppViewModel&>(viewModel).telemetryHistory());
  }
  if (attachLogs) {
    // The session's tokens and address are removed from log lines by exact match, whatever their
    // shape. Signed out, the list is empty and only the pattern passes apply.
    std::vector<std::string> secrets;
    if (state.session) {
      secrets.push_back(state.session->token);
      if (state.session->refreshToken) secrets.push_back(*state.session->refreshToken);
      secrets.push_back(state.session->email);
    }
    secrets.erase(std::remove(secrets.begin(), secrets.end(), std::string()), secrets.end());
    record.attachedLogs = recentLogs(secrets);
  }
  record.submittedAt = std::chrono::duration<double>(options_.clock->wallNow().time_since_epoch()).count();
  return record;
}

boost::asio::awaitable<void> FeedbackReporter::submit(FeedbackKind kind, std::string message, bool attachTelemetry,
                                                      bool attachLogs, const AppViewModel& viewModel) const {
  std::string text = trimmed(message);
  if (text.empty()) throw FeedbackSubmitError::empty();
  FeedbackEnvelope record = envelope(kind, text, attachTelemetry, attachLogs, viewModel);
  std::optional<std::string> token;
  // Nothing below reads viewModel again, so its state may change while the request is in flight
  // without affecting what is sent.
  if (viewModel.state().session) token = viewModel.state().session->token;
  std::string body = json::dump(record.toJson());  // an encoding failure passes to the caller

  const std::string target = std::string(options_.apiBase.buffer()) + std::string(kPath);
  auto parsed = boost::urls::parse_uri(target);
  if (!parsed) throw FeedbackSubmitError::transport(http::Error(http::Error::Code::unsupportedURL).what());
  http::Request request;
  request.method = "POST";
  // The parse result is a view into target; this copy gives the request a URL of its own.
  request.url = boost::urls::url(*parsed);
  request.headers = {{"Content-Type", "application/json"},
                     {"X-App-Version", record.appVersion},
                     {"X-App-Bundle", record.bundleId}};
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.body = std::move(body);

  http::Session& session = options_.session ? *options_.session : PinnedSession::pinned();
  // The deadline uses the monotonic clock, so a change of the system time neither shortens nor
  // extends the wait.
  const auto until = options_.clock->monotonicNow() + kTimeout;
  // The request is moved into the lambda and out again on the call, which is why it is mutable and
  // can run only once.
  auto exchange = [&session, request = std::move(request)](exec::CancelToken&) mutable {
    return session.send(std::move(request));
  };
  auto deadline = [clock = options_.clock, until](exec::CancelToken& token) { return clock->sleepUntil(until, token); };
  std::optional<http::Response> response;
  std::optional<std::string> failure;
  try {
    // Index 0 means the exchange finished first; otherwise the deadline did, and that is reported
    // as a timeout. Exactly one of response and failure is set after this block, so response can
    // be read once failure has been ruled out.
    auto outcome = co_await exec::race(exec::CancelToken(), std::move(exchange), std::move(deadline));
    if (outcome.index() == 0) {
      response = std::move(std::get<0>(outcome));
    } else {
      failure = http::Error(http::Error::Code::timedOut).what();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) throw FeedbackSubmitError::transport(*failure);
  if (response->status >= 200 && response->status <= 299) {
    feedbackLog().info("Feedback submitted: kind={}", record.kind);
    co_return;
  }
  // A body that can't be encoded as text is replaced by a fixed phrase, so the log line and the
  // error stay readable.
  std::string replyText = isUtf8(response->body) ? response->body : "Submission failed";
  feedbackLog().error("Feedback POST rejected: HTTP {} \u2014 {}", response->status, replyText);
  throw FeedbackSubmitError::httpStatus(response->status, std::move(replyText));
}

}  // namespace tolvane
