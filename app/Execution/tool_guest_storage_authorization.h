#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/Execution/tool_guest_bundle_lease.h"
#include "platform/defaults/defaults.h"
#include "platform/error/domain_error.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {

// The owner's saved grants of the guest bundle and the task directory, in the
// app's settings, and the storage generation: a fresh random text written with
// every change, so a request in flight notices that the places changed.
// Every generation read and every store or removal is serialised by one
// process-wide lock; bookmark reads are not.
class ToolGuestStorageSelection {
 public:
  static constexpr std::string_view kBundleKey = "tv.tool_guest.bundle_bookmark.v1";
  static constexpr std::string_view kDirectoryKey = "tv.tool_guest.clone_directory_bookmark.v1";
  static constexpr std::string_view kGenerationKey = "tv.tool_guest.storage_generation.v1";
  static constexpr std::size_t kMaxBookmarkBytes = 1'048'576;

  explicit ToolGuestStorageSelection(defaults::Defaults& settings) : settings_(settings) {}

  // "" when none was ever written.
  std::string generation() const;
  void store(defaults::Bytes data, std::string_view key);
  void remove(std::string_view key);
  void resetAuthorizations();
  std::optional<defaults::Bytes> bookmark(std::string_view key) const;

 private:
  void renewGenerationLocked();
  static std::mutex& lock();

  defaults::Defaults& settings_;
};

// The four refusals of a saved grant, each with the place's own sentence.
class ToolGuestAuthorizationError : public DomainError {
 public:
  enum class Place { bundle, directory };
  enum class Kind { missing = 0, oversized = 1, accessDenied = 2, stale = 3 };
  ToolGuestAuthorizationError(Place place, Kind kind);
  Place place() const noexcept { return place_; }
  Kind kind() const noexcept { return kind_; }

 private:
  Place place_;
  Kind kind_;
};

// Held access to one granted place: an O_PATH descriptor on the very
// directory that was resolved and validated. `stop()` ends it once (also on
// release); the transferred bookmark is a duplicate of that descriptor, the
// form the tool-executor service receives.
class ToolGuestAccessLease {
 public:
  ToolGuestAccessLease(std::filesystem::path url, posix::UniqueFd held);
  ~ToolGuestAccessLease() { stop(); }
  ToolGuestAccessLease(const ToolGuestAccessLease&) = delete;
  ToolGuestAccessLease& operator=(const ToolGuestAccessLease&) = delete;

  const std::filesystem::path& url() const { return url_; }
  const std::string& name() const { return name_; }
  // A new descriptor of the place; invalid once stopped.
  posix::UniqueFd transferredBookmark() const;
  void stop();
  bool active() const;

 private:
  const std::filesystem::path url_;
  const std::string name_;
  mutable std::mutex lock_;
  posix::UniqueFd held_;
};
using ToolGuestBundleAccessLease = ToolGuestAccessLease;
using ToolGuestCloneDirectoryAccessLease = ToolGuestAccessLease;

// The choice of the guest bundle. The chooser (a file dialog of the settings
// pane) passes the chosen path, or nothing when the owner cancelled.
struct ToolGuestStorageAuthorization {
  static constexpr std::string_view kPanelTitle = "Choose the provisioned Tool Executor VM";
  static constexpr std::string_view kPanelMessage =
      "Select the exact TolvaneToolGuest .bundle directory. Tolvane will not receive access to its parent folder.";
  static constexpr std::string_view kPanelPrompt = "Authorize VM";

  // Validates and saves the choice; returns its name, nothing on cancel.
  static std::optional<std::string> chooseBundle(ToolGuestStorageSelection& selection,
                                                 const std::optional<std::filesystem::path>& chosen,
                                                 const VolumeProbe& probe = probeVolume);
  static std::shared_ptr<ToolGuestBundleAccessLease> makeTransferLease(const ToolGuestStorageSelection& selection,
                                                                       const VolumeProbe& probe = probeVolume);
};

// The choice of the task directory, always beside a usable bundle.
struct ToolGuestCloneStorageAuthorization {
  static constexpr std::string_view kPanelTitle = "Choose disposable Tool Executor task storage";
  static constexpr std::string_view kPanelMessage =
      "Select the exact dedicated empty tasks directory. Tolvane will not receive write access to its parent or to "
      "the immutable VM base.";
  static constexpr std::string_view kPanelPrompt = "Authorize task storage";

  static std::optional<std::string> chooseDirectory(ToolGuestStorageSelection& selection,
                                                    const std::optional<std::filesystem::path>& chosen,
                                                    const VolumeProbe& probe = probeVolume);
  // Managed clone leftovers of an interrupted run are admitted here.
  static std::shared_ptr<ToolGuestCloneDirectoryAccessLease> makeTransferLease(
      const ToolGuestStorageSelection& selection, const ToolGuestBundleAccessLease& baseLease,
      const VolumeProbe& probe = probeVolume);
};

}  // namespace tolvane
