// Which page the main window shows: the one source of navigation for the
// sidebar, the page commands, the palette and code that brings the window
// forward. Main executor only; every launch starts on the dashboard.
#pragma once

#include <array>

namespace tolvane {

struct AppRouter {
  // In sidebar order.
  enum class Page { dashboard, earnings, jobs, models, settings, help };
  static constexpr std::array<Page, 6> kAllPages{Page::dashboard, Page::earnings, Page::jobs,
                                                 Page::models,    Page::settings, Page::help};

  Page page = Page::dashboard;
};

}  // namespace tolvane
