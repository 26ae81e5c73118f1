/*
 * Builds a small report about the host and keeps it for a while, so frequent callers do not repeat
 * the probe. The clock and the environment lookup are passed in, which lets tests control both.
 * One mutex guards the cached report and the probe counter.
 */
#include "app/Security/security_posture.h"

#include <cstdlib>

#include "app/bundle_identity.h"
#include "platform/log/logger.h"

namespace tolvane {
namespace {

const log::Logger& logger() {
  static const log::Logger instance(kAppBundleIdentifier, "posture");
  return instance;
}

}  // namespace

std::string_view rawValue(PostureSignal signal) {
  switch (signal) {
    case PostureSignal::pass: return "pass";
    case PostureSignal::fail: return "fail";
    case PostureSignal::unknown: return "unknown";
    case PostureSignal::unsupported: return "unsupported";
  }
  return "unknown";
}

SecurityPosture::SecurityPosture(std::shared_ptr<exec::Clock> clock, Environment environment)
    : clock_(std::move(clock)), environment_(std::move(environment)) {
  // An empty function would throw when called, so the process environment takes its place.
  if (!environment_) {
    environment_ = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
  }
}

// Presence decides, not content: a variable set to an empty string still counts as confined.
PostureSignal SecurityPosture::probeAppSandbox() const {
  // Flatpak and Snap set these for every confined process.
  return environment_("FLATPAK_ID") || environment_("SNAP_NAME") ? PostureSignal::pass : PostureSignal::fail;
}

// The lock is held during the probe, so concurrent callers share one result. The environment
// function must not call back into this object.
PostureReport SecurityPosture::report(bool force) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->monotonicNow();
  // Strictly less, so a report aged exactly 900 s is probed again.
  if (!force && cached_ && now - cached_->second < kCacheLifetime) return cached_->first;
  PostureReport fresh;
  fresh.sip = PostureSignal::unsupported;
  fresh.secureBoot = PostureSignal::unsupported;
  fresh.appSandboxed = probeAppSandbox();
  cached_.emplace(fresh, now);
  ++probes_;
  if (fresh.sip != PostureSignal::pass) logger().error("posture sip={}", rawValue(fresh.sip));
  return fresh;
}

int SecurityPosture::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

}  // namespace tolvane
