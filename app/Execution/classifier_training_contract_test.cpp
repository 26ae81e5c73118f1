/*
 * Pins the wire form and the limits of the classifier training request and response. Request cases
 * mostly go through decode(), where the expected case shows whether the JSON's shape or one of its
 * values was refused. Response cases take a fresh valid record, change it and call validate()
 * directly, or compare its encoded text. Both boundary sides are tested for most limits, so moving
 * one by a single unit fails a row.
 */
#include "app/Execution/classifier_training_contract.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/Execution/media_contract_test_support.h"

namespace tolvane {
namespace classifier_training_contract_test {

using CreateMLTrainError = XPCCreateMLTrainContractError;

// The cases below rely on encode() not validating: bad values must reach decode() for it to refuse
// them. The task id stays a valid "t", so it cannot be the reason for a refusal.
std::string request(std::string_view target, std::string_view kind = "classify", std::int64_t rows = 100) {
  return XPCCreateMLTrainRequest{"t", std::string(target), std::string(kind), rows}.encode();
}

TEST(XPCCreateMLTrainRequestTest, DecodesAndEncodes) {
  std::string data = R"({"task_id":"t","target_column":"label","task_kind":"regress","maximum_rows":5})";
  auto decoded = XPCCreateMLTrainRequest::decode(data);
  EXPECT_EQ(decoded, (XPCCreateMLTrainRequest{"t", "label", "regress", 5}));
  // Compared as text, so key order and the lack of spaces are pinned along with the values.
  EXPECT_EQ(decoded.encode(), data);
}

TEST(XPCCreateMLTrainRequestTest, DecodeRules) {
  // 128 two-byte characters make 256 bytes. The row using this is refused while 255 one-byte
  // characters pass, so the column name limit counts UTF-8 bytes, not characters.
  std::string twoByte128;
  for (int i = 0; i < 128; ++i) twoByte128 += "\xC3\xA9";
  // An empty `expected` means that decode() must raise nothing. A wrong key, an extra key or a
  // fractional row count is malformedRequest; a well-shaped request with a bad value is
  // invalidInput. The last row breaks all its fields at once and expects invalidTaskID, which
  // fixes that the id is judged first. The NUL row passes its length of 3 because the literal
  // alone would end at "a".
  struct Row {
    std::string data;
    std::optional<CreateMLTrainError> expected;
  } rows[] = {
      {request("label"), std::nullopt},
      {request(std::string(255, 'c')), std::nullopt},
      {request("y", "classify", 1), std::nullopt},
      {request("y", "regress", 100'000), std::nullopt},
      {R"({"task_id":"t","target":"y","task_kind":"classify","maximum_rows":5})", CreateMLTrainError::malformedRequest},
      {R"({"task_id":"t","target_column":"y","task_kind":"classify","maximum_rows":5,"seed":1})", CreateMLTrainError::malformedRequest},
      {R"({"task_id":"t","target_column":"y","task_kind":"classify","maximum_rows":5.5})", CreateMLTrainError::malformedRequest},
      {request(""), CreateMLTrainError::invalidInput},
      {request(std::string(256, 'c')), CreateMLTrainError::invalidInput},
      {request(twoByte128), CreateMLTrainError::invalidInput},
      {request(std::string("a\0b", 3)), CreateMLTrainError::invalidInput},
      {request("y", "classification"), CreateMLTrainError::invalidInput},
      {request("y", "Classify"), CreateMLTrainError::invalidInput},
      {request("y", "classify", 0), CreateMLTrainError::invalidInput},
      {request("y", "classify", 100'001), CreateMLTrainError::invalidInput},
      {R"({"task_id":"","target_column":"","task_kind":"x","maximum_rows":0})", CreateMLTrainError::invalidTaskID},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::raisedCase<CreateMLTrainError>([&] { XPCCreateMLTrainRequest::decode(row.data); }), row.expected) << row.data;
  }
}

TEST(XPCCreateMLTrainRequestTest, ByteCapAtBoundary) {
  // The same body is accepted at 4,096 bytes and refused at 4,097, and the refusal is
  // malformedRequest because size belongs to the shape checks, not to the value checks.
  std::string body = request("y");
  EXPECT_EQ(XPCCreateMLTrainRequest::decode(testing::paddedTo(body, 4'096)).targetColumn, "y");
  EXPECT_EQ(testing::raisedCase<CreateMLTrainError>([&] { XPCCreateMLTrainRequest::decode(testing::paddedTo(body, 4'097)); }),
            CreateMLTrainError::malformedRequest);
}

XPCCreateMLTrainResponse validResponse() {
  // The initialisers are positional, so they depend on the struct's field order. The last three
  // are the optional figures: training accuracy is 0.9, the other two are absent.
  return {"t", "classify", 80, {"a", "b"}, 2048, 1.25, 0.9, std::nullopt, std::nullopt};
}

TEST(XPCCreateMLTrainResponseTest, OptionalFiguresOnTheWire) {
  XPCCreateMLTrainResponse response = validResponse();
  // Absent figures leave their keys out instead of being written as null.
  EXPECT_EQ(response.encode(),
            R"({"task_id":"t","task_kind":"classify","row_count":80,"feature_columns":["a","b"],"model_bytes":2048,)"
            R"("training_seconds":1.25,"training_accuracy":0.9})");
  EXPECT_EQ(XPCCreateMLTrainResponse::fromJson(json::parse(response.encode())), response);
  // An explicit null is read as absent, so this record equals the one without the key.
  auto withNull = XPCCreateMLTrainResponse::fromJson(json::parse(
      R"({"task_id":"t","task_kind":"classify","row_count":80,"feature_columns":["a","b"],"model_bytes":2048,)"
      R"("training_seconds":1.25,"training_accuracy":0.9,"validation_accuracy":null})"));
  EXPECT_EQ(withNull, response);
  // JSON has no NaN. The expected type is JsonError, not a contract error, so the writer is what
  // stops the value here.
  response.rootMeanSquaredError = NAN;
  EXPECT_THROW(response.encode(), json::JsonError);
}

TEST(XPCCreateMLTrainResponseTest, Validation) {
  struct Row {
    const char* name;
    // Edits the valid record in place. The rows also fix some less obvious rules: -0 passes as an
    // accuracy, an error figure is allowed on a "classify" result, and repeated column names are
    // accepted (1,024 times "c"). The model limit is 100 * 1,048,576 = 104,857,600 bytes,
    // inclusive.
    std::function<void(XPCCreateMLTrainResponse&)> change;
    bool valid;
  } rows[] = {
      {"minimal", [](auto& r) { r.trainingAccuracy.reset(); }, true},
      {"validation accuracy 1", [](auto& r) { r.validationAccuracy = 1.0; }, true},
      {"validation accuracy -0", [](auto& r) { r.validationAccuracy = -0.0; }, true},
      {"validation accuracy 1.0001", [](auto& r) { r.validationAccuracy = 1.0001; }, false},
      {"training accuracy negative", [](auto& r) { r.trainingAccuracy = -1e-9; }, false},
      {"rmse on classify", [](auto& r) { r.rootMeanSquaredError = 3.5; }, true},
      {"rmse negative", [](auto& r) { r.rootMeanSquaredError = -0.1; }, false},
      {"rmse infinite", [](auto& r) { r.rootMeanSquaredError = INFINITY; }, false},
      {"1024 columns", [](auto& r) { r.featureColumns.assign(1'024, "c"); }, true},
      {"1025 columns", [](auto& r) { r.featureColumns.assign(1'025, "c"); }, false},
      {"no columns", [](auto& r) { r.featureColumns.clear(); }, false},
      {"empty column name", [](auto& r) { r.featureColumns.push_back(""); }, false},
      {"column name 256 bytes", [](auto& r) { r.featureColumns.push_back(std::string(256, 'c')); }, false},
      {"model 100 MiB", [](auto& r) { r.modelBytes = 104'857'600; }, true},
      {"model 100 MiB + 1", [](auto& r) { r.modelBytes = 104'857'601; }, false},
      {"model 0 bytes", [](auto& r) { r.modelBytes = 0; }, false},
      {"no rows", [](auto& r) { r.rowCount = 0; }, false},
      {"unknown kind", [](auto& r) { r.taskKind = "cluster"; }, false},
      {"negative training time", [](auto& r) { r.trainingSeconds = -1; }, false},
      {"bad task id", [](auto& r) { r.taskID = "a b"; }, false},
  };
  for (const auto& row : rows) {
    // Built anew for each row so that one row's change cannot affect the next.
    XPCCreateMLTrainResponse response = validResponse();
    row.change(response);
    // Every refused response gives malformedResponse, even for a bad task id, which has its own
    // case on the request side.
    EXPECT_EQ(testing::raisedCase<CreateMLTrainError>([&] { response.validate(); }),
              row.valid ? std::nullopt : std::optional(CreateMLTrainError::malformedResponse))
        << row.name;
  }
}

TEST(XPCCreateMLTrainContractErrorTest, Messages) {
  // The list names no cases, so its order alone ties a message to its case. The "input_rejected:"
  // and "result_rejected:" prefixes are part of the pinned text.
  testing::expectErrorMessages<CreateMLTrainError>({
      "CreateML training XPC request is malformed",
      "CreateML training XPC request has an invalid task id",
      "CreateML training XPC input is invalid",
      "input_rejected: CreateML CSV exceeds the 50 MiB worker limit",
      "result_rejected: CreateML model exceeds the 100 MiB worker limit",
      "CreateML training worker returned an invalid response",
  });
}

}  // namespace classifier_training_contract_test
}  // namespace tolvane
