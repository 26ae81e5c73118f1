// The small pieces the runners' request and rule tests of every kind build
// their cases from.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/Execution/contract_conventions.h"
#include "app/Execution/contract_error_test_support.h"
#include "app/Runners/runner_error.h"
#include "app/task_assignment.h"

namespace tolvane::testing {

// An assignment of `type` carrying only its id and inline input: what the
// runners' request builders read.
inline TaskAssignment inlineTask(const std::string& type, std::optional<std::string> inlineJSON,
                                 const std::string& id = "task-1") {
  TaskAssignment task;
  task.id = id;
  task.type = type;
  task.inlineInputJSON = std::move(inlineJSON);
  return task;
}

// The detail of the RunnerError `action` throws; empty when it throws none.
inline std::string runnerErrorDetail(const std::function<void()>& action) {
  try {
    action();
  } catch (const RunnerError& error) {
    return error.detail();
  }
  return "";
}

// The text of whatever `call` throws; `none` when it throws nothing.
inline std::string failureText(const std::function<void()>& call, std::string none = "") {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return none;
}

// What `Runner::request` makes of an inline input of its workload: the
// request as `describe` writes it, or the text of the `Error` it throws.
template <class Runner, class Error, class Describe>
std::string requestOutcome(const std::string& inlineJSON, const std::string& id, const Describe& describe) {
  try {
    return describe(Runner::request(inlineTask(Runner::kWorkloadID, inlineJSON, id)));
  } catch (const Error& error) {
    return error.what();
  }
}

// An inline input (none: no inline input) a kind's request builder refuses,
// and the text it refuses it with.
struct RefusedInput {
  std::optional<std::string> input;
  std::string message;
};
// Each input, in an assignment of the kind's workload, refused by
// `Runner::request` with its text.
template <class Runner>
void expectRequestsRefused(const std::vector<RefusedInput>& cases) {
  for (const RefusedInput& c : cases)
    EXPECT_EQ(failureText([&] { Runner::request(inlineTask(Runner::kWorkloadID, c.input)); }, "no failure"), c.message)
        << c.input.value_or("(none)");
}

// The whole of `file`; empty when it cannot be read.
inline std::string fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tolvane::testing
