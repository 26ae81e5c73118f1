// Test helper: a private D-Bus daemon for one test (nothing on it is
// activatable, whatever desktop services the machine has installed), and a
// thread that serves fake desktop services on it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

struct sd_bus;

namespace tolvane::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool started() const { return !address_.empty(); }
  // Why no bus could be started (for GTEST_SKIP).
  const std::string& failure() const { return failure_; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string failure_;
};

// Serves objects on a private bus from a thread: `setup` adds vtables and
// takes names on the connection; the thread processes messages until the
// server is destroyed. `ready()` is false when setup failed.
class FakeBusService {
 public:
  FakeBusService(const std::string& address, std::function<bool(sd_bus*)> setup);
  ~FakeBusService();
  bool ready() const { return ready_; }

 private:
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tolvane::testing
