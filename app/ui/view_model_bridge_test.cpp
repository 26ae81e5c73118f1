/*
 * Runs the bridge with a real view model between two ends: state changes reach the snapshot and
 * the notify callback, and window hooks wait until settle() runs the model's strand.
 */
#include "app/ui/view_model_bridge.h"

#include <gtest/gtest.h>

#include "app/app_view_model_test_support.h"

namespace tolvane {
namespace view_model_bridge_test {

class ViewModelBridgeTest : public testing::AppViewModelFixture {
 protected:
  // The quit guard is shared by the whole process and bind() put its question there, so a plain
  // "no" replaces it before the fixture is torn down.
  void TearDown() override {
    QuitGuard::shared().isEarning = [] { return false; };
    AppViewModelFixture::TearDown();
  }
};

TEST_F(ViewModelBridgeTest, WindowsSeeThePublishedStateAndActOnTheModelsStrand) {
  auto bridge = ViewModelBridge::make();
  int notified = 0;
  bridge->setNotifyWindows([&] { ++notified; });
  auto env = environment();
  env.onChange = bridge->onChangeHook();
  auto model = AppViewModel::create(env);
  bridge->bind(model);
  settle();
  EXPECT_GE(notified, 1);
  EXPECT_EQ(bridge->snapshot().headline, "Not signed in");
  EXPECT_FALSE(bridge->snapshot().signedIn);
  // bind() installed this question, so the answer comes through this bridge.
  EXPECT_FALSE(QuitGuard::shared().isEarning());

  auto hooks = bridge->hooks();
  hooks.selectPage(AppRouter::Page::jobs);
  EXPECT_EQ(model->router().page, AppRouter::Page::dashboard) << "actions run on the model's strand, not inline";
  settle();
  EXPECT_EQ(model->router().page, AppRouter::Page::jobs);

  // A gone view model answers "not earning" and takes no more actions.
  model.reset();
  settle();
  EXPECT_FALSE(bridge->isEarning());
  hooks.signOut();
  settle();
}

}  // namespace view_model_bridge_test
}  // namespace tolvane
