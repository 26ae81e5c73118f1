#pragma once

#include <filesystem>

namespace tolvane::files {

// The per-user base folders of the XDG base-directory rules.
enum class XdgBase {
  config,  // $XDG_CONFIG_HOME, else $HOME/.config
  data,    // $XDG_DATA_HOME, else $HOME/.local/share
  state,   // $XDG_STATE_HOME, else $HOME/.local/state
  cache,   // $XDG_CACHE_HOME, else $HOME/.cache
};

// The base folder; a variable that is unset, empty or not absolute is ignored,
// as the rules say. Throws std::runtime_error when neither it nor HOME is set.
std::filesystem::path xdgBaseFolder(XdgBase base);

// This user's private folder for sockets and locks of the running app:
// $XDG_RUNTIME_DIR/tolvane, or <temp>/tolvane-<uid> without a runtime folder,
// never a shared folder itself. Created 0700; it must be a real folder of
// this user's that nobody else may enter, else std::runtime_error (a folder
// of someone else's could hold their socket in place of ours).
std::filesystem::path privateRuntimeFolder();

}  // namespace tolvane::files
