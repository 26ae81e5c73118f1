#include "platform/dbus/power_assertion.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "test-support/dbus/private_bus.h"

namespace tolvane {
namespace {

// A logind stand-in: every Inhibit hands out the write end of a pipe and keeps
// the read end, which reports a hang-up once the client closed its copy.
struct FakeLogind {
  struct Lock {
    std::string what, who, why, mode;
    int readEnd;
  };
  std::mutex mutex;
  std::vector<Lock> locks;

  ~FakeLogind() {
    for (const auto& lock : locks) close(lock.readEnd);
  }

  static int inhibit(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(message, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      // Recorded before the reply leaves: the client may look at once.
      std::lock_guard lock(self->mutex);
      self->locks.push_back({what, who, why, mode, fds[0]});
    }
    const int result = sd_bus_reply_method_return(message, "h", fds[1]);
    close(fds[1]);
    return result;
  }

  // Inhibitors whose client still holds the descriptor.
  int open() {
    std::lock_guard lock(mutex);
    int count = 0;
    for (const auto& held : locks) {
      pollfd p{held.readEnd, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) ++count;
    }
    return count;
  }
  // The bus peers drop their copies of a passed descriptor a moment after
  // delivering it: wait up to 2 s for the count to settle at `expected`.
  int openSettling(int expected) {
    int count = open();
    for (int i = 0; i < 200 && count != expected; ++i) {
      usleep(10'000);
      count = open();
    }
    return count;
  }
};

const sd_bus_vtable kLogindVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

class PowerAssertionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.started()) GTEST_SKIP() << "no private bus: " << bus_.failure();
    service_ = std::make_unique<testing::FakeBusService>(bus_.address(), [this](sd_bus* bus) {
      return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      kLogindVtable, &logind_) >= 0 &&
             sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
    });
    ASSERT_TRUE(service_->ready());
  }

  testing::PrivateBus bus_;
  FakeLogind logind_;
  std::unique_ptr<testing::FakeBusService> service_;
};

TEST_F(PowerAssertionTest, ReferenceCounting) {
  PowerAssertion assertion(dbus::BusTarget{dbus::BusKind::system, bus_.address()});
  assertion.acquire(PowerAssertion::kAvailableReason);
  assertion.acquire(PowerAssertion::kRunningReason);
  ASSERT_EQ(logind_.locks.size(), 1u);  // one inhibitor for both references
  EXPECT_EQ(logind_.locks[0].what, "idle:sleep");
  EXPECT_EQ(logind_.locks[0].who, "Tolvane");
  EXPECT_EQ(logind_.locks[0].why, PowerAssertion::kAvailableReason);
  EXPECT_EQ(logind_.locks[0].mode, "block");
  EXPECT_EQ(logind_.openSettling(1), 1);

  assertion.release();
  EXPECT_EQ(logind_.openSettling(1), 1);
  assertion.release();
  EXPECT_EQ(logind_.openSettling(0), 0);
  EXPECT_FALSE(assertion.held());
  assertion.release();
  EXPECT_EQ(assertion.holdCount(), 0);

  for (int i = 0; i < 3; ++i) assertion.acquire(PowerAssertion::kRunningReason);
  EXPECT_EQ(logind_.openSettling(1), 1);
  assertion.releaseAll();
  EXPECT_EQ(logind_.openSettling(0), 0);
  EXPECT_EQ(assertion.holdCount(), 0);
}

TEST(PowerAssertionWithoutLogindTest, FailedAcquireHoldsNothing) {
  testing::PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "no private bus: " << bus.failure();
  PowerAssertion assertion(dbus::BusTarget{dbus::BusKind::system, bus.address()});
  assertion.acquire(PowerAssertion::kAvailableReason);
  EXPECT_EQ(assertion.holdCount(), 0);
  EXPECT_FALSE(assertion.held());
  assertion.release();
  EXPECT_EQ(assertion.holdCount(), 0);
}

}  // namespace
}  // namespace tolvane
