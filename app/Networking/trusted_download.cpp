/*
 * Fetches a task input over https into the task's scratch directory. fetch vets the URL and its
 * resolved addresses before it creates a file, then gives the session three callbacks that share
 * one Transfer: allowRedirect, checkResponseHead and acceptChunk. The last two stop the exchange
 * by throwing, while a refused redirect leaves its reason for the head check to throw. Afterwards
 * fetch syncs the file, checks its leading bytes and gives it its final name. One process-wide
 * instance is published through an atomic pointer.
 */
#include "app/Networking/trusted_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app/Networking/outbound_network_policy.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_input_file_type.h"
#include "app/Networking/trusted_ip_policy.h"
#include "app/Networking/transfer_deadline.h"
#include "platform/exec/cancellation_error.h"
#include "platform/http/session.h"
#include "platform/posix/test_build_settings.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Error = TrustedDownloadError;

// host() keeps the brackets of an IPv6 literal and host_address() drops them, so the host [::1]
// becomes ::1, the form an allow-list entry must have to match.
std::string lowercaseHost(boost::urls::url_view url) {
  if (url.host_type() == boost::urls::host_type::ipv6) return asciiLower(url.host_address());
  return asciiLower(url.host());
}

// Expects a lowercased host. For "a.local" the suffix ".local" is compared from 7 - 6 = 1 and
// matches; the size test stops that subtraction from wrapping for shorter names such as "local".
bool isLocalName(const std::string& host) {
  const auto endsWith = [&](std::string_view suffix) {
    return host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return host == "localhost" || endsWith(".local") || endsWith(".localhost");
}

// Turns a policy refusal into false so that each caller can report its own error. Exceptions of
// other types still pass through.
bool passesArtifactBridge(boost::urls::url_view url) {
  try {
    OutboundNetworkPolicy::validateArtifactBridge(url, false);
    return true;
  } catch (const OutboundNetworkPolicy::PolicyError&) {
    return false;
  }
}

// Ignores the scheme, so it relies on allowRedirect having already refused anything but https.
bool sameOrigin(boost::urls::url_view a, boost::urls::url_view b) {
  return lowercaseHost(a) == lowercaseHost(b) && http::effectivePort(a) == http::effectivePort(b);
}

// Everything one transfer learns, shared by the session's callbacks.
struct Transfer {
  TrustedDownloadPurpose purpose;
  const TrustedDownloadRules* rules = nullptr;
  bool hostAllowlisted = false;
  std::shared_ptr<TaskScratch::OpenedFile> file;
  std::int64_t totalBytes = 0;
  std::optional<std::string> contentType;
  // The redirect policy can only answer yes or no, so the reason waits here for checkResponseHead.
  std::optional<Error> redirectRefusal;
};

void checkResponseHead(Transfer& transfer, const http::Response& response) {
  // Must precede the status test: a refused redirect has a 3xx status and would otherwise be
  // reported as a plain httpStatus error.
  if (transfer.redirectRefusal) throw *transfer.redirectRefusal;
  // The address the connection really used; the vetted ones are the only
  // candidates, so this guards against a session that resolved on its own.
  if (!transfer.hostAllowlisted) {
    const std::string used = response.remoteEndpoint.address().to_string();
    if (TrustedIPPolicy::isReserved(used) &&
        !OutboundNetworkPolicy::permitsArtifactBridgeOverlayAddress(used, response.url)) {
      throw Error::privateOrLoopbackIP(used);
    }
  }
  if (response.status < 200 || response.status > 299) throw Error::httpStatus(response.status);
  // Fails at the head instead of waiting for acceptChunk to count that far. For an image, a
  // declared 52,428,800 passes and 52,428,801 throws; a number beyond 64 bits shows as ERANGE,
  // which is why errno is cleared first. Without this header only acceptChunk enforces the cap.
  if (const auto length = response.header("Content-Length")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long declared = std::strtoull(length->c_str(), &end, 10);
    if (errno == ERANGE || declared > static_cast<unsigned long long>(transfer.rules->byteCap)) {
      throw Error::payloadTooLarge(transfer.rules->byteCap);
    }
  }
  if (const auto type = response.header("Content-Type")) {
    // The rule prefixes must be lowercase to match the lowered value. Prefix matching lets
    // parameters through: "Text/Plain; charset=utf-8" passes for "text/".
    std::string lowered = asciiLower(*type);
    bool allowed = false;
    for (std::string_view prefix : transfer.rules->allowedContentTypePrefixes) {
      allowed = allowed || lowered.rfind(prefix, 0) == 0;
    }
    if (!allowed) throw Error::rejectedContentType(std::move(lowered));
    transfer.contentType = std::move(lowered);
  }
}

void acceptChunk(Transfer& transfer, const char* data, std::size_t size) {
  // The first test keeps the addition in the second from overflowing. The cap is inclusive: with a
  // cap of 100 and 90 bytes written, a chunk of 10 is stored, while one of 11 throws before any of
  // it is written.
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max() - transfer.totalBytes) ||
      transfer.totalBytes + static_cast<std::int64_t>(size) > transfer.rules->byteCap) {
    throw Error::payloadTooLarge(transfer.rules->byteCap);
  }
  try {
    posix::writeAll(transfer.file->handle(),
                    std::span(reinterpret_cast<const std::uint8_t*>(data), size));
  } catch (const std::system_error& error) {
    throw Error::networkError(error.code().message());
  }
  transfer.totalBytes += static_cast<std::int64_t>(size);
}

// Redirect rules: https, an artifact-bridge URL, no local name, and the same
// origin, so the addresses vetted for the first request still apply.
bool allowRedirect(Transfer& transfer, const std::set<std::string>& allowlist, boost::urls::url_view original,
                   const std::optional<boost::urls::url>& target) {
  if (!target || !target->has_scheme() || target->encoded_host().empty()) return false;
  const std::string scheme = asciiLower(target->scheme());
  const std::string host = lowercaseHost(*target);
  if (scheme != "https") {
    transfer.redirectRefusal = Error::nonHTTPSScheme(scheme);
    return false;
  }
  // Being listed lifts only the local-name rule; the bridge and same-origin rules still apply.
  const bool listed = allowlist.count(host) > 0;
  if (!passesArtifactBridge(*target) || (isLocalName(host) && !listed) || !sameOrigin(*target, original)) {
    transfer.redirectRefusal = Error::redirectToBlockedHost(host);
    return false;
  }
  return true;
}

// Reads back the first bytes and checks them against the purpose.
void checkSignature(const Transfer& transfer) {
  std::array<std::uint8_t, 64> head{};
  ssize_t got;
  do {
    got = ::pread(transfer.file->handle(), head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  // An empty body gives got == 0 and fails for every purpose. Only the bytes really read are
  // passed on, so the zero fill of head is never compared.
  if (got <= 0 || !matchesTrustedInputSignature(transfer.purpose, std::span(head).first(static_cast<std::size_t>(got)))) {
    throw Error::unsupportedMagicBytes();
  }
}

}  // namespace

TrustedDownload::TrustedDownload(Options options) : options_(std::move(options)) {
  if (!options_.clock) throw std::invalid_argument("TrustedDownload: a clock is required");
  if (!options_.resolver) options_.resolver = [](std::string host) { return TrustedIPPolicy::resolve(std::move(host)); };
}

// Leaves the clock empty, which the other constructor forbids. fetch tests for that and throws
// before it could call the equally empty resolver.
TrustedDownload::TrustedDownload(Unowned) {}

namespace {
// Set once and never freed: runners may hold it until the process ends.
std::atomic<const TrustedDownload*> installedDownload{nullptr};
std::once_flag installDownloadOnce;
}  // namespace

const TrustedDownload& TrustedDownload::installShared(std::shared_ptr<exec::Clock> clock) {
  if (!clock) throw std::invalid_argument("TrustedDownload: a clock is required");
  // Concurrent first calls wait until one has stored the object, so the load below finds it. If
  // the body throws, the flag stays unset and a later call tries again.
  std::call_once(installDownloadOnce, [&clock] {
    Options options;
#if TOLVANE_TESTING
    options.devHostAllowlist =
        parseAllowlist(posix::testBuildSetting(posix::TestBuildSetting::devHostAllowlist).value_or(""));
#endif
    options.clock = std::move(clock);
    // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
    // the finished object.
    installedDownload.store(new TrustedDownload(std::move(options)), std::memory_order_release);
  });
  return *installedDownload.load(std::memory_order_acquire);
}

const TrustedDownload& TrustedDownload::shared() {
  if (const TrustedDownload* installed = installedDownload.load(std::memory_order_acquire)) return *installed;
  // A reference taken before the install keeps naming this object and goes on failing afterwards,
  // so callers must ask again once installShared has run.
  static const TrustedDownload unowned{Unowned{}};
  return unowned;
}

bool TrustedDownload::installed() { return installedDownload.load(std::memory_order_acquire) != nullptr; }

std::set<std::string> TrustedDownload::parseAllowlist(std::string_view text) {
  std::set<std::string> names;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) names.insert(asciiLower(piece));
  }
  return names;
}

asio::awaitable<fs::path> TrustedDownload::fetch(std::string urlString, Purpose purpose, std::string taskId,
                                                 exec::CancelToken cancel) const {
  // Only the stand-in for a program that installed no download has no clock.
  if (!options_.clock) throw std::logic_error("TrustedDownload: the program installed no download");
  const auto parsed = boost::urls::parse_uri(urlString);
  // A valid URI need not have a host: "mailto:x" parses but has no authority, so these parts are
  // tested separately.
  if (!parsed || !parsed->has_scheme() || !parsed->has_authority() || parsed->encoded_host().empty()) {
    throw Error::invalidURL();
  }
  // parsed only views urlString; this copy owns its text and can be handed on to the request and
  // the redirect policy.
  const boost::urls::url url(*parsed);
  const std::string scheme = asciiLower(url.scheme());
  if (scheme != "https") throw Error::nonHTTPSScheme(scheme);
  const std::string host = lowercaseHost(url);
  if (!passesArtifactBridge(url)) throw Error::destinationNotAllowed(host);
  const bool listed = allowlisted(host);
  if (isLocalName(host) && !listed) throw Error::privateOrLoopbackHost(host);

  // One look-up; the connection goes to exactly these addresses.
  const std::vector<std::string> resolved = co_await options_.resolver(host);
  // An unlisted host without addresses is refused as private or local; for a listed one the same
  // result is reported as a host that was not found.
  if (resolved.empty()) {
    if (!listed) throw Error::privateOrLoopbackHost(host);
    throw Error::networkError(std::string(http::Error::describe(http::Error::Code::cannotFindHost)));
  }
  std::vector<asio::ip::address> addresses;
  // One refused address fails the whole fetch rather than being dropped, even when a public
  // address comes before it.
  for (const std::string& text : resolved) {
    if (!listed && TrustedIPPolicy::isReserved(text) &&
        !OutboundNetworkPolicy::permitsArtifactBridgeOverlayAddress(text, url)) {
      throw Error::privateOrLoopbackIP(text);
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (ec) throw Error::privateOrLoopbackIP(text);
    addresses.push_back(address);
  }
  // A cancel that fired during the look-up ends the fetch here, before the directory is opened or
  // a file is created.
  cancel.checkCancellation();

  const auto directory = options_.scratchRoot ? TaskScratch::DirectoryLease::open(taskId, *options_.scratchRoot)
                                              : TaskScratch::openDirectory(taskId);
  auto transfer = std::make_shared<Transfer>();
  transfer->purpose = purpose;
  transfer->rules = &trustedDownloadRules(purpose);
  transfer->hostAllowlisted = listed;
  try {
    transfer->file = directory->createUniqueFile("input");
  } catch (const std::exception&) {
    throw Error::unsafeDestination("task-local input");
  }
  const std::string leafName = transfer->file->leafName();

  http::SessionConfig config;
  config.tls.systemTrustAnchors = true;  // no key pins: inputs may come through the bridge's CDN
  config.idleTimeout = options_.idleTimeout;
  // The callbacks hold a share of transfer, and this one also holds copies of the list and URL, so
  // none refers to the coroutine's locals.
  config.redirectPolicy = [transfer, allowlist = options_.devHostAllowlist,
                           original = url](const std::optional<boost::urls::url>& target) {
    return allowRedirect(*transfer, allowlist, original, target);
  };
  http::Session session(std::move(config));
  http::Request request;
  request.url = url;
  request.addresses = std::move(addresses);
  request.onResponseHead = [transfer](const http::Response& response) { checkResponseHead(*transfer, response); };
  request.onBodyChunk = [transfer](const char* data, std::size_t size) { acceptChunk(*transfer, data, size); };

  const auto timeout = options_.transferTimeout.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(transfer->rules->transferTimeout));
  // The handlers store their error here instead of throwing, so the file is removed in one place.
  std::exception_ptr failure;
  try {
    const bool finished = co_await runTransferWithDeadline(session, std::move(request), timeout, cancel, options_.clock);
    // Tested before finished, so a cancel wins over a passed deadline and also over an exchange
    // that has just completed.
    if (cancel.isCancelled()) throw exec::CancellationError();
    if (!finished) throw Error::timeout();
    // The order matters: fsync brings late write errors to light while the file can still be
    // removed, and checkSignature reads through the handle, so close comes last.
    if (::fsync(transfer->file->handle()) != 0) throw Error::networkError(std::strerror(errno));
    checkSignature(*transfer);
    transfer->file->assertStillBound();
    transfer->file->close();
  } catch (const Error&) {
    failure = std::current_exception();
  } catch (const http::Error& error) {
    // A cancelled exchange can surface as a transport error, so the token decides what is
    // reported.
    if (cancel.isCancelled()) {
      failure = std::make_exception_ptr(exec::CancellationError());
    } else if (error.kind() == http::Error::Code::timedOut) {
      failure = std::make_exception_ptr(Error::timeout());
    } else {
      failure = std::make_exception_ptr(Error::networkError(error.what()));
    }
  } catch (const exec::CancellationError&) {
    failure = std::current_exception();
  } catch (const boost::system::system_error& error) {
    failure = cancel.isCancelled() ? std::make_exception_ptr(exec::CancellationError())
                                   : std::make_exception_ptr(Error::networkError(error.code().message()));
  } catch (const std::exception& error) {
    failure = std::make_exception_ptr(Error::networkError(error.what()));
  }
  if (failure) {
    // No partial file outlives a failed or cancelled download.
    transfer->file->removeIfStillBound();
    std::rethrow_exception(failure);
  }

  std::string finalName;
  try {
    finalName = TrustedInputFileType::restoreExtension(*directory, leafName, transfer->contentType);
  } catch (const std::exception& error) {
    // A failed removal is swallowed so that the caller still gets the error that stopped the
    // naming.
    try {
      directory->removeFile(leafName);
    } catch (const std::exception&) {
    }
    throw Error::networkError(error.what());
  }
  co_return directory->url() / finalName;
}

}  // namespace tolvane
