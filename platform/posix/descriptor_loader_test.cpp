#include "platform/posix/descriptor_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/posix/unique_fd.h"

namespace tolvane::posix {
namespace {

// The second object gets the descriptor number the first one was loaded
// through and has closed since; the loader must not take it for the first.
TEST(DescriptorLoaderTest, AnObjectOpenedUnderTheNumberOfAnEarlierOneIsLoadedItself) {
  struct Probe {
    const char* path;
    int value;
  };
  int firstNumber = -1;
  for (const Probe& probe : {Probe{PROBE_ONE_PATH, 1}, Probe{PROBE_TWO_PATH, 2}}) {
    SCOPED_TRACE(probe.path);
    UniqueFd fd(::open(probe.path, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    if (firstNumber < 0) firstNumber = fd.get();
    EXPECT_EQ(fd.get(), firstNumber) << "the test needs the number back";
    void* handle = dlopenDescriptor(fd.get(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    const auto value = reinterpret_cast<int (*)()>(::dlsym(handle, "descriptor_loader_probe"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), probe.value);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";
  }
}

TEST(DescriptorLoaderTest, AFileThatIsNoSharedObjectIsRefused) {
  UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(dlopenDescriptor(fd.get(), RTLD_NOW | RTLD_LOCAL), nullptr);
  EXPECT_NE(::dlerror(), nullptr);
}

}  // namespace
}  // namespace tolvane::posix
