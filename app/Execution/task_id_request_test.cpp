// The task-id-only requests of the OCR, HEIC and CPU benchmark kinds.
#include "app/Execution/task_id_request.h"

#include <gtest/gtest.h>

#include "app/Execution/cpu_benchmark_contract.h"
#include "app/Execution/heic_conversion_contract.h"
#include "app/Execution/media_contract_test_support.h"
#include "app/Execution/vision_ocr_contract.h"

namespace tolvane {
namespace task_id_request_test {

// The rules shared by the task-id-only kinds, run once for each request type with its own error
// enumeration.
template <class Request, class Error>
void expectTaskIDRequestRules() {
  EXPECT_EQ(Request::decode(R"({"task_id":"a"})").taskID, "a");
  Request request{"job_42-a"};
  EXPECT_EQ(request.encode(), R"({"task_id":"job_42-a"})");
  // A round trip must give back an equal request.
  EXPECT_EQ(Request::decode(request.encode()), request);

  // One input with the error it must raise; nullopt means that it decodes. Wrong shape, wrong
  // type, and extra, missing or repeated keys are malformedRequest, while a well-formed record
  // with a bad id is invalidTaskID. In the raw string \n is a JSON escape, so that id ends in a
  // real newline. The last two rows set the length limit: 129 characters fail and 128 pass.
  struct Row {
    std::string data;
    std::optional<Error> expected;
  } rows[] = {
      {R"({"task_id":"a","extra":1})", Error::malformedRequest},
      {R"({})", Error::malformedRequest},
      {R"({"task_id":7})", Error::malformedRequest},
      {R"({"task_id":null})", Error::malformedRequest},
      {R"(["task_id"])", Error::malformedRequest},
      {R"({"task_id":"a","task_id":"b"})", Error::malformedRequest},
      {R"(not json)", Error::malformedRequest},
      {R"({"task_id":"a.b"})", Error::invalidTaskID},
      {R"({"task_id":"a b"})", Error::invalidTaskID},
      {R"({"task_id":""})", Error::invalidTaskID},
      {R"({"task_id":"abc\n"})", Error::invalidTaskID},
      {"{\"task_id\":\"" + std::string(129, 'a') + "\"}", Error::invalidTaskID},
      {"{\"task_id\":\"" + std::string(128, 'a') + "\"}", std::nullopt},
  };
  for (const auto& row : rows) {
    // The input is printed on failure because the rows have no names.
    EXPECT_EQ(testing::raisedCase<Error>([&] { Request::decode(row.data); }), row.expected) << row.data;
  }
}

TEST(TaskIDRequestTest, OcrRequest) { expectTaskIDRequestRules<XPCVisionOCRRequest, XPCVisionOCRContractError>(); }
TEST(TaskIDRequestTest, HeicRequest) { expectTaskIDRequestRules<XPCHEICRequest, XPCHEICContractError>(); }
TEST(TaskIDRequestTest, CpuBenchRequest) { expectTaskIDRequestRules<XPCCPUBenchRequest, XPCCPUBenchContractError>(); }

// The cap is inclusive: 512 bytes decode and 513 do not. The padding leaves the record itself
// unchanged, so only the size can cause the refusal.
TEST(TaskIDRequestTest, ByteCapAtBoundary) {
  std::string atCap = testing::paddedTo(R"({"task_id":"a"})", 512);
  ASSERT_EQ(atCap.size(), 512u);
  EXPECT_EQ(XPCHEICRequest::decode(atCap).taskID, "a");
  EXPECT_EQ(XPCCPUBenchRequest::decode(atCap).taskID, "a");
  std::string overCap = testing::paddedTo(R"({"task_id":"a"})", 513);
  // Too many bytes are reported as malformedRequest, with no case of their own.
  EXPECT_EQ(testing::raisedCase<XPCHEICContractError>([&] { XPCHEICRequest::decode(overCap); }),
            XPCHEICContractError::malformedRequest);
  EXPECT_EQ(testing::raisedCase<XPCCPUBenchContractError>([&] { XPCCPUBenchRequest::decode(overCap); }),
            XPCCPUBenchContractError::malformedRequest);
  // The OCR request has no cap.
  EXPECT_EQ(XPCVisionOCRRequest::decode(testing::paddedTo(R"({"task_id":"a"})", 100'000)).taskID, "a");
}

}  // namespace task_id_request_test
}  // namespace tolvane
