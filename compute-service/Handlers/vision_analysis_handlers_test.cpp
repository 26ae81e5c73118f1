// The image analysis, optical-flow and trajectory methods through the real
// service binary (the "analysis" job family module opened on the first job):
// the caps of the handed-over files, checked before a byte is read or
// copied, and the errors that leave the service as their case numbers.
#include "compute-service/Handlers/vision_analysis_handlers.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "app/Execution/video_analysis_contract.h"
#include "app/Execution/vision_analysis_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "compute-service/VisionAnalysis/vision_analysis_test_support.h"
#include "compute-service/Handlers/handler_reply_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "platform/media/media_test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

class VisionAnalysisHandlerTest : public ::testing::Test {
 protected:
  // The reply of a fresh service process (a process serves one job).
  xpc::Message call(const std::string& method, const std::string& request, const fs::path& file) {
    const std::string socket = "cs-" + std::to_string(++services_) + ".sock";
    xpc::ServiceActivator activator(dir_ / socket, COMPUTE_SERVICE_PATH);
    auto connection = testing::openComputeService(activator, COMPUTE_SERVICE_PATH);
    return testing::awaitReply(*connection, method, testing::fileRequestMessage(request, file));
  }
  // The refusal's domain and case number; empty for an answer.
  std::pair<std::string, int> refusal(const std::string& method, const std::string& request, const fs::path& file) {
    try {
      call(method, request, file);
    } catch (const xpc::IpcError& error) {
      return {error.domain(), error.code()};
    }
    return {"", -1};
  }
  fs::path sparse(const std::string& name, std::uintmax_t bytes) const { return testing::sparseFile(dir_ / name, bytes); }
  fs::path payload(const std::string& name, const std::string& png) const {
    const std::vector<XPCVisionOCRPayload::Document> documents{{"p.png", std::vector<std::uint8_t>(png.begin(), png.end())}};
    const auto bytes = XPCVisionOCRPayload::encode(json::Json::object(), documents);
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
    return dir_ / name;
  }

  testing::SpawnedServiceStore store_{"analysis-service", "router-test-analysis"};
  const testing::TempDir& dir_ = store_.dir();
  int services_ = 0;
};

TEST_F(VisionAnalysisHandlerTest, APayloadIsReadWithinItsCapAndAnalysed) {
  const std::string method = "executeVisionAnalysis:input:reply:";
  const std::string request = XPCVisionAnalysisRequest::normalized("analysis-1", "vision_barcode", json::Json::object()).encode();
  const xpc::Message answer = call(method, request, payload("qr.bin", vision::testing::qrPng("through the service")));
  ASSERT_EQ(answer.blobs.size(), 1u);
  const auto response = testing::replyRecord<XPCVisionAnalysisResponse>(answer);
  EXPECT_NO_THROW(response.validate());
  EXPECT_EQ(response.runtimeID, "vision_barcode");
  EXPECT_EQ(response.imageCount, 1);
  EXPECT_EQ(json::parse(response.inlineResultJSON)["results"][0]["barcodes"][0]["payload"], "through the service");

  // Over 100 MiB and empty are refused as the payload contract's inputTooLarge (3), for analysis as for OCR.
  const std::pair<std::string, int> tooLarge{"XPCVisionOCRContractError", 3};
  EXPECT_EQ(refusal(method, request, sparse("over.bin", 104'857'601)), tooLarge);
  EXPECT_EQ(refusal(method, request, sparse("empty.bin", 0)), tooLarge);
  // An analysis that needs the original platform's model: invalidOperation (2).
  const std::string pose = XPCVisionAnalysisRequest::normalized("analysis-2", "vision_pose", json::Json::object()).encode();
  EXPECT_EQ(refusal(method, pose, payload("pose.bin", vision::testing::qrPng("x"))),
            (std::pair<std::string, int>{"XPCVisionAnalysisContractError", 2}));
}

TEST_F(VisionAnalysisHandlerTest, VideosAreCopiedWithinTheirCapAndNeedAVideoTrack) {
  const fs::path audio = dir_ / "audio.mp4";
  media::testing::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                       "-c:a", "aac", audio.string()});
  const std::string flow = XPCVisionOpticalFlowRequest{"flow-1", "MP4", 1, 8}.encode();
  const std::string trajectory = XPCVisionTrajectoryRequest{"trajectory-1", "mp4", 10, 0.5}.encode();
  // inputTooLarge (3) over 2 GiB, before a byte is copied; invalidInput (2) without video.
  EXPECT_EQ(refusal("executeVisionOpticalFlow:input:reply:", flow, sparse("huge.mp4", 2'147'483'649)),
            (std::pair<std::string, int>{"XPCVisionOpticalFlowContractError", 3}));
  EXPECT_EQ(refusal("executeVisionOpticalFlow:input:reply:", flow, audio),
            (std::pair<std::string, int>{"XPCVisionOpticalFlowContractError", 2}));
  EXPECT_EQ(refusal("executeVisionTrajectory:input:reply:", trajectory, sparse("huge2.mp4", 2'147'483'649)),
            (std::pair<std::string, int>{"XPCVisionTrajectoryContractError", 3}));
  EXPECT_EQ(refusal("executeVisionTrajectory:input:reply:", trajectory, audio),
            (std::pair<std::string, int>{"XPCVisionTrajectoryContractError", 2}));
}

}  // namespace
}  // namespace tolvane
