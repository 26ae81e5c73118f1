#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/Networking/trusted_download_error.h"
#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane {

// The one way task inputs are fetched: an https artifact-bridge URL of the
// control-plane host, whose name is resolved exactly once; every address is
// vetted and the connection goes to exactly those addresses (no second look-up
// a rebinding name server could steer). The body streams into a new file of the
// task's scratch directory under the purpose's byte cap; redirects, status,
// declared length, content type, the address actually used and the leading
// bytes are checked. Any failure or cancellation removes the partial file.
// Immutable after construction; fetches may run concurrently.
class TrustedDownload {
 public:
  using Purpose = TrustedDownloadPurpose;
  using DownloadError = TrustedDownloadError;
  // A name look-up giving numeric address texts in the resolver's order.
  using Resolver = std::function<asio::awaitable<std::vector<std::string>>(std::string host)>;

  struct Options {
    // Lowercase host names that skip the local-name and address checks (never
    // the artifact-bridge rule). Only testing builds fill it from the environment.
    std::set<std::string> devHostAllowlist;
    Resolver resolver;                               // empty: TrustedIPPolicy::resolve
    std::optional<std::filesystem::path> scratchRoot;  // empty: the app's task scratch root
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // Replaces every purpose's whole-transfer time-out when set.
    std::optional<std::chrono::milliseconds> transferTimeout;
    // The whole-transfer deadline's time: the owner's clock (required).
    std::shared_ptr<exec::Clock> clock;
  };

  // Throws std::invalid_argument without a clock.
  explicit TrustedDownload(Options options);

  // Makes the process's download, for runners given none of their own, on
  // the composition root's clock. The first install stays (later calls return
  // it); in testing builds the allow list is read then from
  // "TOLVANE_DEV_HOST_ALLOWLIST", release builds never read it.
  static const TrustedDownload& installShared(std::shared_ptr<exec::Clock> clock);
  // The installed download; before an install, one without a clock whose
  // every fetch fails with std::logic_error. Runners ask for it eagerly, even
  // for inline inputs, so asking never fails: a composition root checks
  // installed() where it starts instead.
  static const TrustedDownload& shared();
  // Whether the process installed its download.
  static bool installed();

  // Comma-separated names, trimmed of spaces and tabs, lowercased, empties dropped.
  static std::set<std::string> parseAllowlist(std::string_view text);

  // Downloads the input into the task's scratch directory and returns the
  // file ("input-<uuid>[.<ext>]"). Throws DownloadError, the task-scratch
  // errors of opening the directory, or exec::CancellationError when `cancel`
  // fires (the transfer stops at once and its file is removed).
  asio::awaitable<std::filesystem::path> fetch(std::string urlString, Purpose purpose, std::string taskId,
                                               exec::CancelToken cancel = {}) const;

  const std::set<std::string>& devHostAllowlist() const { return options_.devHostAllowlist; }

 private:
  struct Unowned {};
  explicit TrustedDownload(Unowned);
  bool allowlisted(const std::string& lowercaseHost) const { return options_.devHostAllowlist.count(lowercaseHost) > 0; }
  Options options_;
};

}  // namespace tolvane
