// The background-removal checkpoint's check (scripts/real-model-check.sh
// birefnet): over the CI download budget, so run by hand, never by CTest.
// It skips with the hub's answer while the hub does not serve the pin.
#include <gtest/gtest.h>

#include "test-support/realmodel/real_model.h"

namespace tolvane::testing {
namespace {

TEST(BackgroundRemovalRealModelTest, BiRefNetMasksMatchTheRepositoryModelCode) {
  TOLVANE_REAL_MODEL_OR_SKIP(model, "ZhengPeng7/BiRefNet");
  FAIL() << "the hub now serves " << model.repo << " at " << model.commit
         << ": no reference masks have been made for it yet";
}

}  // namespace
}  // namespace tolvane::testing
