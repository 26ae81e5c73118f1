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
  // A device this user cannot open (root's 0600 /dev/kvm) is as good as
  // none, and a guest without its vsock device cannot be reached.
  if (::access("/dev/kvm", R_OK | W_OK) == 0 && std::filesystem::exists("/dev/vhost-vsock"))
    GTEST_SKIP() << "this machine has usable kvm and vhost-vsock devices";
  EXPECT_FALSE(hostSupportsVirtualization());
}

}  // namespace
}  // namespace tolvane
