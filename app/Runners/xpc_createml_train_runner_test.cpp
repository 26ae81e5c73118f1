/*
 * Checks the runner's two static functions without a service: how request() reads and normalises a
 * task's options, and how resultDocument() lays out a reply. outcome() turns success and failure
 * alike into one string, so a single table can hold accepted and refused payloads side by side.
 */
#include "app/Runners/xpc_createml_train_runner.h"

#include <gtest/gtest.h>

#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace xpc_createml_train_runner_test {

// The request sent, or the failure's description.
std::string outcome(const std::string& inlineJSON, const std::string& id = "task-1") {
  return testing::requestOutcome<XPCCreateMLTrainRunner, RunnerError>(
      inlineJSON, id, [](const XPCCreateMLTrainRequest& r) {
        // Joins the fields a payload can influence; the target is not trimmed, so " y " keeps its
        // spaces.
        return r.targetColumn + "|" + r.taskKind + "|" + std::to_string(r.maximumRows);
      });
}

TEST(XPCCreateMLTrainRunnerTest, TheRequestATaskAsksFor) {
  const std::string noTarget = "Execution failed: input_rejected: createml_train requires a 'target' column name";
  const std::string invalid =
      "Execution failed: input_rejected: createml_train requires a non-empty target and task 'classify' or 'regress'";
  // Besides plain defaults, the table fixes some less obvious rules: a top-level target wins over
  // one inside "payload", a wrongly typed "task" or "max_rows" falls back to its default, and
  // fractions are cut off. Target names may have 255 characters but not 256, and an embedded NUL
  // is refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"target":"y"})", "y|classify|100000"},
      {R"({"payload":{"target":"y","task":"Regress"}})", "y|regress|100000"},
      {R"({"target":"top","payload":{"target":"inner"}})", "top|classify|100000"},
      {R"({"target":" y ","max_rows":0})", " y |classify|1"},
      {R"({"target":"y","max_rows":-5})", "y|classify|1"},
      {R"({"target":"y","max_rows":250000})", "y|classify|100000"},
      {R"({"target":"y","max_rows":12.9})", "y|classify|12"},
      {R"({"target":"y","max_rows":1e300})", "y|classify|100000"},
      {R"({"target":"y","max_rows":"10"})", "y|classify|100000"},
      {R"({"target":"y","task":7})", "y|classify|100000"},
      {R"({"target":7})", noTarget},
      {R"({"max_rows":5})", noTarget},
      {R"(not json)", noTarget},
      {R"({"target":""})", invalid},
      {R"({"target":"y","task":"cluster"})", invalid},
      {R"({"target":")" + std::string(256, 'c') + R"("})", invalid},
      {R"({"target":")" + std::string(255, 'c') + R"("})", std::string(255, 'c') + "|classify|100000"},
      {R"({"target":"a\u0000b"})", invalid},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(outcome(input), expected) << input;
  // The payload is fine and only the task id is bad, yet the text is the same because request()
  // maps every contract failure to one message.
  EXPECT_EQ(outcome(R"({"target":"y"})", "bad id!"), invalid);
}

TEST(XPCCreateMLTrainRunnerTest, TheResultDocument) {
  // The two empty braces are the absent training and validation accuracies; the final 0.25 is the
  // error figure.
  XPCCreateMLTrainResponse regression{"task-1", "regress", 40, {"a", "b"}, 900, 0.3, {}, {}, 0.25};
  const json::Json document = XPCCreateMLTrainRunner::resultDocument(regression);
  EXPECT_EQ(document["object"], "createml.train.result");
  EXPECT_EQ(document["engine"], "createml:xpc_v1");
  EXPECT_EQ(document["rmse"], 0.25);
  EXPECT_FALSE(document.contains("training_accuracy"));
  EXPECT_FALSE(document.contains("validation_accuracy"));
  EXPECT_DOUBLE_EQ(document["usage"]["minutes"].get<double>(), 1.0 / 60.0) << "0.3 s is billed as one second";
  // The reverse case: both accuracies set and the error figure empty. Its 120 s are whole minutes,
  // so the usage is exactly 2.
  XPCCreateMLTrainResponse classifier{"task-1", "classify", 40, {"a"}, 900, 120, 0.9, 0.8, {}};
  const json::Json trained = XPCCreateMLTrainRunner::resultDocument(classifier);
  EXPECT_DOUBLE_EQ(trained["usage"]["minutes"].get<double>(), 2.0);
  EXPECT_EQ(trained["training_accuracy"], 0.9);
  EXPECT_EQ(trained["validation_accuracy"], 0.8);
  EXPECT_FALSE(trained.contains("rmse"));
  EXPECT_EQ(trained["features"], json::Json({"a"}));
}

}  // namespace xpc_createml_train_runner_test
}  // namespace tolvane
