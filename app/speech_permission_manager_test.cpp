#include "app/speech_permission_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace speech_permission_manager_test {

TEST(SpeechPermissionManagerTest, FollowsTheInstalledBackend) {
  testing::TempDir dir("speech");
  const auto model = dir / "en-us";
  SpeechPermissionManager manager({model});
  EXPECT_FALSE(manager.authorized());
  manager.requestPermission();
  EXPECT_FALSE(manager.authorized());  // asking again answers at once, still no

  std::filesystem::create_directories(model);
  std::ofstream(model / "means") << "x";
  manager.requestPermission();
  EXPECT_TRUE(manager.authorized());
  // A manager created after installation starts allowed.
  EXPECT_TRUE(SpeechPermissionManager({model}).authorized());
}

}  // namespace speech_permission_manager_test
}  // namespace tolvane
