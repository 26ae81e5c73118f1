// A page of the main window that draws from the published state: the window
// hands it each new snapshot (and the latest one when the page is made).
#pragma once

#include "app/app_shell.h"

namespace tolvane::ui {

class SnapshotPage {
 public:
  virtual ~SnapshotPage() = default;
  virtual void showSnapshot(const ShellSnapshot& snapshot) = 0;
};

}  // namespace tolvane::ui
