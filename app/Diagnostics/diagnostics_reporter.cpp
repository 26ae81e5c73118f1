/*
 * Turns crash files left by earlier runs into one-shot HTTP posts and ties the crash handler to a
 * stored user preference. Subscribing installs the handler and, if an executor is set, spawns a
 * coroutine that scans the spool folder, deletes each matching file and passes its body on to be
 * posted. With the preference off, the same coroutine only deletes. The executor therefore has to
 * be set before starting, and the reporter has to outlive the spawned work, which uses its
 * members.
 */
#include "app/Diagnostics/diagnostics_reporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "app/Diagnostics/crash_spool.h"
#include "app/Networking/control_plane_environment.h"
#include "app/Networking/outbound_network_policy.h"
#include "app/Networking/pinned_session.h"
#include "app/app_version.h"
#include "app/bundle_identity.h"
#include "platform/defaults/defaults.h"
#include "platform/files/xdg_folders.h"
#include "platform/http/session.h"
#include "platform/log/logger.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {
namespace {

constexpr std::size_t kMaxReportBytes = 64u << 10;

const log::Logger& logger() {
  static const log::Logger instance(kAppBundleIdentifier, "diagnostics");
  return instance;
}

// Reads a spooled report without following links; nothing for anything odd.
std::optional<std::string> readReport(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path turns out to be a FIFO.
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  // The extra byte tells a full-size report from an oversized one: 65536 bytes leave used at the
  // limit and pass, while a longer file fills all 65537 and is rejected below.
  std::string body(kMaxReportBytes + 1, '\0');
  std::size_t used = 0;
  while (used < body.size()) {
    const ssize_t n = ::read(fd.get(), body.data() + used, body.size() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used == 0 || used > kMaxReportBytes) return std::nullopt;
  body.resize(used);
  return body;
}

std::filesystem::path spoolFolderOfThisUser() {
  return files::xdgBaseFolder(files::XdgBase::state) / "tolvane" / "crash-reports";
}

}  // namespace

DiagnosticsReporter& DiagnosticsReporter::shared() {
  static DiagnosticsReporter instance(boost::urls::url("https://" + ControlPlaneEnvironment::apiHost()),
                                      spoolFolderOfThisUser());
  return instance;
}

// Arguments matter on the first call only; later calls skip the lambda and get the same instance.
// It is a separate object from shared(), with its own subscription state and executor.
DiagnosticsReporter& DiagnosticsReporter::startForProgram(boost::urls::url apiBase,
                                                          boost::asio::any_io_executor executor) {
  // Never destroyed: the handler and the sends may outlive main().
  static DiagnosticsReporter* const instance = [&] {
    auto* reporter = new DiagnosticsReporter(std::move(apiBase), spoolFolderOfThisUser());
    // Must precede start(): subscribe() spawns the send only when an executor is present.
    reporter->setExecutor(executor);
    reporter->start();
    // Opted out: what earlier runs spooled is deleted unsent.
    if (!reporter->subscribed()) boost::asio::co_spawn(executor, reporter->sendSpooledReports(), boost::asio::detached);
    return reporter;
  }();
  return *instance;
}

DiagnosticsReporter::DiagnosticsReporter(boost::urls::url apiBase, std::filesystem::path spoolFolder)
    : apiBase_(std::move(apiBase)), spoolFolder_(std::move(spoolFolder)) {}

bool DiagnosticsReporter::isEnabled() {
  const auto& defaults = defaults::Defaults::standard();
  // An unset preference counts as enabled, so the stored flag is consulted only once a value
  // exists.
  if (!defaults.object(kEnabledKey)) return true;
  return defaults.boolValue(kEnabledKey);
}

void DiagnosticsReporter::start() {
  if (isEnabled()) {
    subscribe();
  } else {
    logger().info("Diagnostics disabled by user preference; not subscribing");
  }
}

void DiagnosticsReporter::subscribe() {
  // Repeated calls neither reinstall the handler nor spawn a second send.
  if (subscribed_) return;
  CrashSpool::install(spoolFolder_, appVersion());
  subscribed_ = true;
  logger().info("Diagnostics subscriber registered");
  if (executor_) boost::asio::co_spawn(*executor_, sendSpooledReports(), boost::asio::detached);
}

void DiagnosticsReporter::unsubscribe() {
  if (!subscribed_) return;
  CrashSpool::uninstall();
  subscribed_ = false;
  logger().info("Diagnostics subscriber removed");
}

void DiagnosticsReporter::setEnabled(bool enabled) {
  // Stored before subscribing, because the coroutine that subscribe() spawns reads the preference
  // and would delete the reports if it still saw the old "off".
  defaults::Defaults::standard().set(kEnabledKey, enabled);
  if (enabled) {
    subscribe();
  } else {
    unsubscribe();
  }
}

boost::asio::awaitable<void> DiagnosticsReporter::sendSpooledReports() const {
  std::error_code error;
  std::vector<std::filesystem::path> files;
  // Paths are collected first so that no file is removed during the iteration. A folder that can't
  // be opened sets the error and yields no entries.
  for (const auto& entry : std::filesystem::directory_iterator(spoolFolder_, error)) {
    const std::string name = entry.path().filename().string();
    // Matches names such as crash-4242.json; crash-4242.json.tmp has the extension .tmp and is
    // left alone.
    if (name.rfind("crash-", 0) == 0 && entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Read once per pass, so a change made while a post is pending affects only later passes.
  const bool enabled = isEnabled();
  if (!enabled && !files.empty()) logger().info("Diagnostics disabled by user preference; spooled reports deleted unsent");
  for (const std::filesystem::path& file : files) {
    if (!enabled) {
      std::filesystem::remove(file, error);
      continue;
    }
    std::optional<std::string> body = readReport(file);
    // Removed before the post, so a report goes out at most once.
    std::filesystem::remove(file, error);
    // Empty, oversized or unopenable reports end here, already removed and never posted.
    if (!body) continue;
    std::string path(kCrashPath);
    std::string kind = "diagnostic";
    co_await post(std::move(path), std::move(*body), std::move(kind));
  }
}

// The strings are taken by value so that they live in the coroutine frame across the suspension in
// send().
boost::asio::awaitable<void> DiagnosticsReporter::post(std::string path, std::string body, std::string kind) const {
  const std::string text = std::string(apiBase_.buffer()) + path;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) co_return;
  http::Request request;
  request.method = "POST";
  request.url = boost::urls::url(*parsed);
  try {
    OutboundNetworkPolicy::validateControlPlane(request.url, /*websocket=*/false);
  } catch (const OutboundNetworkPolicy::PolicyError& e) {
    logger().error("Failed to send {} diagnostic: {}", kind, e.description());
    co_return;
  }
  request.headers = {{"Content-Type", "application/json"},
                     {"X-App-Bundle", kAppBundleIdentifier},
                     {"X-App-Version", appVersion()}};
  request.body = std::move(body);
  std::optional<std::string> failure;
  unsigned status = 0;
  try {
    http::Response response = co_await PinnedSession::pinned().send(std::move(request));
    status = response.status;
  } catch (const http::Error& e) {
    failure = e.what();
  }
  if (failure) {
    logger().error("Failed to send {} diagnostic: {}", kind, *failure);
  } else {
    // Any HTTP response lands here, even a 500; the status is only logged and nothing is retried.
    logger().info("Sent {} diagnostic: HTTP {}", kind, status);
  }
}

}  // namespace tolvane
