#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/sentence_rerank_contract.h"
#include "platform/exec/asio.h"
#include "platform/exec/clock.h"

namespace tolvane::xpc {
class Connection;
}

namespace tolvane {

// "--selftest-xpc-reuse": sends rerank requests and one generic-route call to
// the compute service, each on a fresh connection, and checks that every
// response holds its own data only, that one service process served all of
// them (two at the same time included), that a second request to the running
// process is fast, and that the generic route is refused.
struct XPCReuseSelfTest {
  static constexpr double kSecondRequestBoundSeconds = 5.0;

  enum class Failure {
    relaunchDelay,
    crossRequestData,
    processWasNotReused,
    genericRouteDidNotFailClosed,
    connectionInvalidated,
    connectionInterrupted,
    proxyUnavailable,
    malformedResponse,
  };
  // The check's own failure, printed as its verdict; internal
  // (platform/error/error_domains.h).
  class SelfTestError : public std::runtime_error {
   public:
    explicit SelfTestError(Failure failure, double seconds = 0);
    Failure failure() const noexcept { return failure_; }
    double seconds() const noexcept { return seconds_; }

   private:
    Failure failure_;
    double seconds_;
  };

  struct Outcome {
    XPCRerankResponse response;
    double seconds = 0;
    pid_t processID = 0;
  };
  // What the program prints and the status it ends with: on 0 the line goes
  // to standard output, on 1 to standard error.
  struct Result {
    int exitStatus = 1;
    std::string line;
  };
  // A fresh connection to the compute service for each call.
  using Connect = std::function<std::shared_ptr<xpc::Connection>()>;

  static asio::awaitable<Result> run(Connect connect, exec::Clock& clock);
  static asio::awaitable<Outcome> execute(Connect connect, std::string taskID, std::string marker,
                                          exec::Clock& clock);
  static asio::awaitable<pid_t> executeGenericFailClosed(Connect connect);

  static bool containsOnly(const XPCRerankResponse& response, std::string_view own,
                           const std::vector<std::string>& others);
  // The fixed text of a check failure; any other error (the connection's or
  // the service's) is shown without its own text.
  static std::string safeDescription(std::exception_ptr error);
  // Seconds as milliseconds, halves rounded away from zero.
  static std::int64_t milliseconds(double seconds);
};

}  // namespace tolvane
