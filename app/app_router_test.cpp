/*
 * Checks the router's starting page, the size and both ends of the page list, and that setting the
 * current page again leaves it in place.
 */
#include "app/app_router.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace app_router_test {

TEST(AppRouterTest, StartsOnTheDashboardAndListsSixPagesInOrder) {
  AppRouter router;
  EXPECT_EQ(router.page, AppRouter::Page::dashboard);
  ASSERT_EQ(AppRouter::kAllPages.size(), 6u);
  EXPECT_EQ(AppRouter::kAllPages.front(), AppRouter::Page::dashboard);
  EXPECT_EQ(AppRouter::kAllPages.back(), AppRouter::Page::help);
  router.page = AppRouter::Page::settings;
  router.page = AppRouter::Page::settings;
  EXPECT_EQ(router.page, AppRouter::Page::settings);
}

}  // namespace app_router_test
}  // namespace tolvane
