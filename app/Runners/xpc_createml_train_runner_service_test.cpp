// The tabular training runner against a scripted service on a real socket
// pair (the service's side of the link written here), with its inputs and
// uploads on the local test server: the inputs it hands over, the replies it
// refuses, what it delivers, and the sealed path's size rules.
#include "app/Runners/xpc_createml_train_runner.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/Execution/compute_service_protocol.h"
#include "app/Runners/runner_case_test_support.h"
#include "app/Runners/runner_job_test_support.h"
#include "app/Execution/sealed_tabular_training_contract.h"
#include "app/Networking/task_scratch.h"
#include "app/Networking/trusted_download.h"
#include "app/Security/manifest_server_test_support.h"
#include "platform/crypto/random.h"
#include "platform/files/scoped_env.h"
#include "platform/json/base64.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace xpc_createml_train_runner_service_test {

namespace fs = std::filesystem;
// The shared text of the plain road's reply refusals. It doesn't tell which check fired, so each
// case below has to break just the condition it is about.
constexpr char kInvalidReply[] = "CreateML training worker returned an invalid response";

// Supplies tasks, model files and encoded replies for the scripted service. A test sets the next
// answer on service_, runs a task, then compares the outcome with what lastCall() recorded. The id
// in the answer must equal the task's id, or the runner refuses the reply.
class XPCCreateMLTrainRunnerServiceTest : public testing::ScriptedServiceRunnerTest {
 protected:
  XPCCreateMLTrainRunnerServiceTest() : ScriptedServiceRunnerTest("createml-runner") {}

  // What the scripted service saw of one call, and its scripted reply.
  using Seen = testing::ScriptedComputeService::Call;
  using Reply = testing::ScriptedComputeService::Reply;

  std::shared_ptr<XPCCreateMLTrainRunner> runner() { return make<XPCCreateMLTrainRunner>(); }
  Run run(TaskAssignment task) { return ScriptedServiceRunnerTest::run<XPCCreateMLTrainRunner>(std::move(task)); }

  static TaskAssignment plain(const std::string& id, const json::Json& input) {
    return testing::inlineTask(XPCCreateMLTrainRunner::kWorkloadID, json::dump(input), id);
  }
  // Writes at most 4096 fill bytes and lets resize_file set the final length, so a file above 100
  // MiB needs no large buffer. Beyond the first 4096 bytes the content is zeros; tests that
  // compare content must stay below that.
  fs::path file(const std::string& name, std::uintmax_t bytes, char fill = 'm') {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << std::string(std::min<std::uintmax_t>(bytes, 4096), fill);
    fs::resize_file(path, bytes);
    return path;
  }
  // `modelBytes` is only what the reply announces. It is independent of the file sent along, which
  // lets a test make the two disagree.
  static std::string response(const std::string& taskID, std::int64_t modelBytes, const std::string& kind = "regress") {
    XPCCreateMLTrainResponse r{taskID, kind, 40, {"a", "b"}, modelBytes, 0.3, {}, {}, 0.25};
    // A classifier reports accuracy instead of the regression error, so one figure is swapped for
    // the other.
    if (kind == "classify") {
      r.rootMeanSquaredError.reset();
      r.trainingAccuracy = 0.9;
    }
    return r.encode();
  }
  Seen lastCall() { return service_.last(); }
  std::size_t sealedCopiesLeft() const {
    std::size_t n = 0;
    // The recursive iterator would throw on a missing directory, and a root that was never created
    // holds no copies.
    if (!fs::exists(TaskScratch::rootDir())) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(TaskScratch::rootDir()))
      if (entry.path().filename().string().rfind("sealed-xpc-createml-", 0) == 0) ++n;
    return n;
  }
};

TEST_F(XPCCreateMLTrainRunnerServiceTest, APlainRegressionIsDeliveredInlineWithItsFigures) {
  // Announced and actual size are both 900, since executePlain insists on equality.
  service_.answer({response("plain-1", 900), file("model.json", 900)});
  // The mixed-case task name and the zero row limit are there to be normalised: the decoded
  // request further down must hold "regress" and 1.
  const Run r = run(plain("plain-1", {{"target", "y"}, {"task", "Regress"}, {"max_rows", 0}, {"csv_text", "x,y\n1,2\n"}}));
  ASSERT_TRUE(r.result) << r.error;
  const Seen seen = lastCall();
  EXPECT_EQ(seen.method, "executeCreateMLTrain:input:reply:");
  EXPECT_EQ(XPCCreateMLTrainRequest::decode(seen.request), (XPCCreateMLTrainRequest{"plain-1", "y", "regress", 1}));
  EXPECT_EQ(seen.input, "x,y\n1,2\n");
  EXPECT_EQ(r.result->resultURI, "inline://result/plain-1");
  EXPECT_EQ(r.result->engineUsed, "createml_train");
  EXPECT_DOUBLE_EQ(r.result->durationSeconds, 0.3);
  // Metering rounds the 0.3 s up to a whole second, 1/60 minute, while the duration above stays
  // unrounded.
  EXPECT_DOUBLE_EQ(r.result->metering->at("minutes"), 1.0 / 60.0);
  const json::Json document = json::parse(*r.result->inlineResultJSON);
  EXPECT_EQ(document["rmse"], 0.25);
  EXPECT_FALSE(document.contains("training_accuracy") || document.contains("validation_accuracy"));
  // At 900 bytes the file is all fill characters, so the expected encoding can be rebuilt from a
  // plain string.
  EXPECT_EQ(document["model_b64"], json::base64Encode(std::string(900, 'm')));
  // Comparing the whole list also shows that no further steps were reported. The runner sends the
  // last one without a text, which is recorded as an empty string.
  const std::vector<std::pair<double, std::string>> progress = {{0.05, "Resolving bounded CSV input\u2026"},
                                                                {0.2, "Starting isolated CreateML worker\u2026"},
                                                                {0.85, "Uploading trained model\u2026"},
                                                                {1.0, ""}};
  EXPECT_EQ(r.progress, progress);
}

TEST_F(XPCCreateMLTrainRunnerServiceTest, TheInputsItHandsOverAndTheOnesItRefuses) {
  const std::string noCSV = "Execution failed: input_rejected: createml_train requires CSV input within the 50 MiB limit";
  service_.answer({response("csv-1", 10), file("model.json", 10)});
  // A downloaded table wins over inline text.
  TaskAssignment downloaded = plain("csv-1", {{"target", "y"}, {"csv_text", "inline,y\n"}});
  // The served table differs from the inline text, so the input the service received reveals which
  // source was used.
  downloads_.serve("table", testing::DownloadArtifact{200, {{"Content-Type", "text/csv"}}, "downloaded,y\n3,4\n"});
  downloaded.inputURI = server_.baseUrl() + testing::DownloadRoutes::path("table");
  Run r = run(downloaded);
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(lastCall().input, "downloaded,y\n3,4\n");

  // Only the reply's JSON is replaced, because the task id changed. The run still depends on the
  // 10-byte model file from the first answer, as the size check needs a matching file.
  service_.answerJSON(response("csv-2", 10));
  // The data-URI prefix must be dropped before decoding: the service is expected to see only the
  // four bytes of the table.
  r = run(plain("csv-2", {{"target", "y"}, {"csv_b64", "data:text/csv;base64," + json::base64Encode("b,y\n")}}));
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(lastCall().input, "b,y\n");

  service_.answerJSON(response("csv-3", 10));
  // Equal to kCSVTextMaxBytes, the largest text accepted. The same string with one more character
  // is the first refused case below.
  const std::string largest(52'428'800, 'c');
  r = run(plain("csv-3", {{"target", "y"}, {"csv_text", largest}}));
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(lastCall().input.size(), largest.size());

  // Taken after the successful runs, so the comparison at the end covers just the four refusals.
  const std::size_t before = calls();
  EXPECT_EQ(run(plain("csv-4", {{"target", "y"}, {"csv_text", largest + "c"}})).error, noCSV);
  EXPECT_EQ(run(plain("csv-5", {{"target", "y"}, {"csv_text", ""}})).error, noCSV);
  EXPECT_EQ(run(plain("csv-6", {{"target", "y"}})).error, noCSV);
  // Valid CSV is present, yet the message is about the task kind, because request() runs before
  // csvFile().
  EXPECT_EQ(run(plain("csv-7", {{"target", "y"}, {"task", "cluster"}, {"csv_text", "a"}})).error,
            "Execution failed: input_rejected: createml_train requires a non-empty target and task 'classify' or "
            "'regress'");
  EXPECT_EQ(calls(), before) << "none of them reaches the service";
}

TEST_F(XPCCreateMLTrainRunnerServiceTest, ModelFilesThatDoNotMatchTheReplyAreRefused) {
  // Each pair is the actual size, then the announced one: an empty file, one byte too many, one
  // too few, and one byte above an announced 104,857,600.
  const std::pair<std::uintmax_t, std::int64_t> cases[] = {
      {0, 1}, {901, 900}, {899, 900}, {104'857'601, 104'857'600}};
  for (const auto& [actual, announced] : cases) {
    service_.answer({response("model-1", announced), file("model-" + std::to_string(actual), actual)});
    EXPECT_EQ(run(plain("model-1", {{"target", "y"}, {"csv_text", "x,y\n"}})).error, kInvalidReply) << actual;
  }
  // The sizes agree here, leaving the foreign task id as the reason for refusal.
  service_.answer({response("another-task", 10), file("model.json", 10)});
  EXPECT_EQ(run(plain("model-2", {{"target", "y"}, {"csv_text", "x,y\n"}})).error, kInvalidReply);
  // A well-formed reply that brings no file must fail like one with the wrong file.
  service_.answer({response("model-3", 10), std::nullopt});
  EXPECT_EQ(run(plain("model-3", {{"target", "y"}, {"csv_text", "x,y\n"}})).error, kInvalidReply);
}

TEST_F(XPCCreateMLTrainRunnerServiceTest, SealedSizesAndTheOutputCopy) {
  const crypto::Bytes key = crypto::randomBytes(32);
  SealedArtifactDescriptor descriptor;
  // Besides returning the ciphertext, this call fills in `descriptor`, whose ciphertextBytes the
  // runner later holds against the file it receives.
  const crypto::Bytes output = testing::encryptChunked(crypto::asBytes(std::string("model bundle")), key, "sealed-1",
                                                       SealedArtifactCryptography::Role::output, 1, 4'194'304, descriptor);
  auto sealedTask = [&](const std::string& id, const std::string& input) {
    return testing::sealedAssignment(server_, downloads_, id, XPCCreateMLTrainRunner::kWorkloadID, "{\"signed\":true}",
                                     testing::sealedInput(input));
  };
  const fs::path full = dir_ / "output.bin";
  std::ofstream(full, std::ios::binary) << std::string(output.begin(), output.end());
  // The reply holds the path, not the bytes. Resizing the file later therefore changes what the
  // same lambda delivers, while the descriptor keeps the original length.
  auto sealedReply = [&](const std::string& id) {
    return Reply{contracts::encodeJson(
                     SealedXPCCreateMLTrainResponse{id, descriptor, 1.5, XPCCreateMLTrainRunner::kSealedEngine}.toJson()),
                 full};
  };

  service_.answer(sealedReply("sealed-1"));
  // Sixteen bytes is the smallest sealed input accepted; the run with fifteen below marks the
  // other side of the limit.
  const Run sent = run(sealedTask("sealed-1", std::string(16, 's')));
  ASSERT_TRUE(sent.result) << sent.error;
  EXPECT_EQ(lastCall().method, "executeSealedCreateMLTrain:ciphertext:reply:");
  EXPECT_EQ(lastCall().input, std::string(16, 's'));
  EXPECT_EQ(sent.result->resultURI, "bridge://result-sealed-1");
  EXPECT_EQ(sent.result->sealedOutput->contentType, "application/vnd.tolvane.createml-train-bundle");
  EXPECT_FALSE(sent.result->inlineResultJSON);
  // The upload must equal the ciphertext byte for byte, as the runner passes sealed output on
  // without opening it.
  EXPECT_EQ(uploads_.body("sealed-1").value_or(""), std::string(output.begin(), output.end()));

  const std::size_t before = calls();
  const Run shortInput = run(sealedTask("sealed-2", std::string(15, 's')));
  EXPECT_NE(shortInput.error.find("Sealed tabular training input is invalid"), std::string::npos) << shortInput.error;
  // The short input was refused between download and service call, so the count has not moved.
  EXPECT_EQ(calls(), before);

  // One byte less than the descriptor announces.
  service_.answer(sealedReply("sealed-3"));
  fs::resize_file(full, output.size() - 1);
  // The input is well above the minimum, so the failure can only come from the shortened output.
  const Run shortOutput = run(sealedTask("sealed-3", std::string(64, 's')));
  EXPECT_NE(shortOutput.error.find("Sealed tabular training response is malformed"), std::string::npos)
      << shortOutput.error;
  // Checked last so that it covers the successful upload as well as both refused runs.
  EXPECT_EQ(sealedCopiesLeft(), 0u);
}

}  // namespace xpc_createml_train_runner_service_test
}  // namespace tolvane
