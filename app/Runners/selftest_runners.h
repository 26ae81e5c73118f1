// "--selftest-runners": drives real runners without a coordinator. For each
// selected workload id it builds a synthetic assignment over a public
// fixture, takes the runner from a fresh registry, prepares, executes (one
// reconnect retry), tears down, checks the inline result and prints one
// verdict line; then a summary line. A workload of the system that this build
// has no runner for is reported as not available, apart from the failures;
// an id the system does not know fails. The exit status is 0 only when no
// runtime failed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

namespace tolvane {
class WorkloadRunner;
namespace exec {
class Clock;
}

namespace RunnerSelfTest {

struct Options {
  std::vector<std::string> runtimes;
  std::optional<std::string> model;
  std::optional<std::string> realUrl;
  std::string translateTarget = "es";
  std::optional<std::string> image, subject, audio, video, pdf, expectedTranscript;
  bool cancelProbe = false;
  bool expectNerrinPilot = false;
  bool probeNerrinFallback = false;
  bool cachedOcr = false;
  bool expectNerrinOcr = false;
  bool cachedVision = false;
  bool terminalDeliveryStorage = false;
};

// The switches (all other arguments are ignored; a value is the argument after
// the switch's first occurrence).
Options parseOptions(const std::vector<std::string>& arguments);

// The argument checks, in order: the refusal text and its exit status, or
// nothing when the options are acceptable.
struct Refusal {
  std::string line;  // written to standard output with a line feed
  int exitStatus = 2;
};
std::optional<Refusal> checkOptions(const Options& options);

// The model id a runtime's payload and checks use.
std::string modelFor(const std::string& runtime, const Options& options);

// Fixture contents (standard base64), empty when not read.
struct Fixtures {
  std::string image, subject, audio, video, pdf, ocrPdf;
};

// The synthetic assignment as the coordinator would send it (JSON text).
std::string assignmentJson(const std::string& runtime, const Fixtures& fixtures, const Options& options,
                           double nowMilliseconds);

using RunnerSource = std::function<boost::asio::awaitable<std::shared_ptr<WorkloadRunner>>(std::string workloadId)>;

// What the pass takes from the installed build; members left empty are
// treated as absent (no runner, no manifest, a failing storage check).
struct Services {
  // The fresh registry's runner for a workload id, or none.
  RunnerSource runners;
  // Cached OCR mode: a vision-language runner that uses only the verified
  // model cache, or none when the build has none.
  RunnerSource cachedVisionRunner;
  // Cached OCR mode: fetches the verified signed manifest (120 s maximum age,
  // 10 s time-out, no forced refresh) and applies its payload to the served
  // catalogue. Answers nothing on success, else the manifest's unavailable
  // message.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> refreshServedCatalog;
  // Whether the system knows the workload id at all (a build may lack its
  // runner); empty: none is known.
  std::function<bool(const std::string& workloadId)> knownWorkload;
  // "--terminal-delivery-storage": the terminal-outbox storage check, which
  // prints its own verdict; answers its exit status.
  std::function<int()> terminalDeliveryStorage;
};

// The whole pass; answers the exit status. Lines go to `out`, the fixture
// message to `err`.
boost::asio::awaitable<int> run(std::vector<std::string> arguments, std::ostream& out, std::ostream& err,
                                Services services, std::shared_ptr<exec::Clock> clock);
boost::asio::awaitable<int> run(std::vector<std::string> arguments, std::ostream& out, std::ostream& err,
                                RunnerSource runners, std::shared_ptr<exec::Clock> clock);

// What the program switch runs on: a fresh registry of the installed runners
// behind the signed model manifest (so the model runners are registered, as
// in the provider), the vision-language runner limited to the verified model
// cache, the served catalogue refresh from that manifest and the real
// terminal-outbox storage check.
Services installedServices(boost::asio::any_io_executor executor, std::shared_ptr<exec::Clock> clock);

// The program switch: a fresh registry of the installed runners on a private
// io_context, the production control plane's signed manifest and the real
// terminal-outbox storage, on `clock`.
int runCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
               std::shared_ptr<exec::Clock> clock);

}  // namespace RunnerSelfTest
}  // namespace tolvane
