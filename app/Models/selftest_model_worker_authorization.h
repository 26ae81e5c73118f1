// "--selftest-model-worker-authorization": sends an embedding and a speech
// request carrying an unsigned model manifest to the compute service, each on
// a fresh connection, and passes only when the service refuses both with the
// verified model store's signed-manifest-required error and returns nothing.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/exec/asio.h"
#include "platform/exec/clock.h"

namespace tolvane::xpc {
class Connection;
}

namespace tolvane {

struct ModelWorkerAuthorizationSelfTest {
  static constexpr std::chrono::seconds kReplyDeadline{30};
  // {"payload":{"models":[]}}: an empty model list and no signature.
  static constexpr std::string_view kUnsignedManifest = R"({"payload":{"models":[]}})";

  // A probe's failure, printed as the check's verdict; internal
  // (platform/error/error_domains.h).
  class TestError : public std::runtime_error {
   public:
    enum class Case { transport, wrongRejection };
    explicit TestError(Case c) : std::runtime_error(c == Case::transport ? "transport" : "wrongRejection"), case_(c) {}
    Case which() const { return case_; }

   private:
    Case case_;
  };

  struct Result {
    int exitStatus = 1;
    std::string stdoutText;
    std::string stderrText;  // diagnostic lines, then the FAIL line
  };
  // Opens a connection whose hello was answered (a ComputeServiceConnector).
  using Connect = std::function<asio::awaitable<std::shared_ptr<xpc::Connection>>()>;

  static asio::awaitable<Result> run(Connect connect, std::shared_ptr<exec::Clock> clock);

  // The program entry's body for the switch: runs both probes on a private
  // executor against the compute service that `connect` reaches (the
  // installed one when none is given), prints the verdict to `out` and the
  // diagnostics and FAIL line to `err`, and returns the exit status (0 or 1)
  // for the entry to end the process with. Its waits run on `clock`.
  static int runCommand(std::ostream& out, std::ostream& err, std::shared_ptr<exec::Clock> clock,
                        Connect connect = nullptr);
  // Returns when the probe was refused as expected; throws otherwise, after
  // appending a diagnostic line for a wrong reply.
  static asio::awaitable<void> rejectsUnsignedManifest(bool speech, Connect connect, std::shared_ptr<exec::Clock> clock,
                                                       std::string& diagnostics);
};

}  // namespace tolvane
