#include "tool-executor-service/host_virtualization.h"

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

TEST(HostVirtualizationTest, AMachineWithoutKvmIsReportedUnsupported) {
  if (std::filesystem::exists("/dev/kvm")) GTEST_SKIP() << "this machine has /dev/kvm";
  EXPECT_FALSE(hostSupportsVirtualization());
}

}  // namespace
}  // namespace tolvane
