#include "tool-executor-service/host_virtualization.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

TEST(HostVirtualizationTest, NoKvmDeviceMeansNoVirtualization) {
  testing::TempDir dev("fake-dev");
  EXPECT_FALSE(hostSupportsVirtualization(dev.path()));
  // Files that merely carry the names are not devices.
  std::ofstream(dev / "kvm") << "";
  std::ofstream(dev / "vhost-vsock") << "";
  EXPECT_FALSE(hostSupportsVirtualization(dev.path()));
}

TEST(HostVirtualizationTest, AMachineWithoutUsableKvmIsReportedUnsupported) {
  // A device this user cannot open (root's 0600 /dev/kvm) is as good as none.
  if (::access("/dev/kvm", R_OK | W_OK) == 0) GTEST_SKIP() << "this user can open /dev/kvm";
  EXPECT_FALSE(hostSupportsVirtualization());
}

}  // namespace
}  // namespace tolvane
