#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exec/clock.h"

namespace tolvane {

enum class PostureSignal { pass, fail, unknown, unsupported };

std::string_view rawValue(PostureSignal signal);

struct PostureReport {
  PostureSignal sip = PostureSignal::unsupported;
  PostureSignal secureBoot = PostureSignal::unsupported;
  PostureSignal appSandboxed = PostureSignal::fail;
  friend bool operator==(const PostureReport&, const PostureReport&) = default;
};

// Signals about the running system that go with every availability snapshot.
// They inform the coordinator and never stop work by themselves. Linux has no
// system-integrity-protection switch and no secure-boot probe here: both are
// reported as unsupported, never as passing. The app counts as sandboxed when
// it runs inside a Flatpak or Snap confinement. A report is kept for 900 s.
// Thread-safe.
class SecurityPosture {
 public:
  static constexpr std::chrono::seconds kCacheLifetime{900};
  // Reads an environment variable; nothing when unset.
  using Environment = std::function<std::optional<std::string>(const char* name)>;

  explicit SecurityPosture(std::shared_ptr<exec::Clock> clock, Environment environment = {});

  PostureReport report(bool force = false);
  // How many fresh probes ran (a cached answer does not count).
  int probes() const;

 private:
  PostureSignal probeAppSandbox() const;

  std::shared_ptr<exec::Clock> clock_;
  Environment environment_;
  mutable std::mutex mutex_;
  std::optional<std::pair<PostureReport, exec::MonotonicTime>> cached_;
  int probes_ = 0;
};

}  // namespace tolvane
