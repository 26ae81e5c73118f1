#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tolvane::testing {

struct ProgramRun {
  int exitStatus = -1;  // -1 when it did not exit by itself (signal or deadline)
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs `program` with `arguments` (without the program name) to its end,
// collecting both streams (1 MiB each at most). The child's environment is the
// test's, with `environment` set on top. A child still running at `deadline`
// is killed and reported as timed out.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment = {},
                      std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace tolvane::testing
