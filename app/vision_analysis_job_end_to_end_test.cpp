// The image analyses, optical flow and trajectories from the coordinator's
// signed assignment to their "complete" frames, through the real, sandboxed
// compute service (its "analysis" job family module on OpenCV and ZBar). Every
// input is drawn by the test, which knows what it holds: the text of a QR code
// and the digits of EAN-13 bars, a rectangle's corners, a face made to the
// cascade opencv-data ships, a texture moved by a known shift, a dot on a
// known parabola.
#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_image_analysis_contracts.h"
#include "app/Execution/sealed_video_vision_contracts.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/provider_host_test_support.h"
#include "compute-service/VisionAnalysis/vision_analysis_test_support.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace vision_analysis_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the suites two ways to run a job: analyse for images carried inline in the assignment,
// sealedJob for an encrypted input that is downloaded and an encrypted result that is uploaded.
// Both send a signed assignment, wait for its completed payload and return the parsed result.
// startServing has to come first, because without it no host answers the assignment.
class AnalysisJobFixture : public ProviderHostFixture {
 protected:
  AnalysisJobFixture() : ProviderHostFixture("vision-analysis-e2e", ControlPlaneAccount{}) {}

  // The shipped offering names none of these workloads; a coordinator that
  // offers them is stood in for by offering them here.
  void startServing(std::set<std::string> workloads) { startOnAServingMachine(std::move(workloads)); }

  // An image analysis of these images, inline.
  json::Json analyse(const std::string& id, const std::string& workload, const std::vector<std::string>& pngs,
                     json::Json options = json::Json::object()) {
    TaskAssignment task = durableAssignment(id, workload, "marketplace_standard");
    json::Json images = json::Json::array();
    for (const std::string& png : pngs) images.push_back(json::base64Encode(png));
    // The images join the caller's options in one object, so an options entry named "images_b64"
    // would be overwritten here.
    options["images_b64"] = images;
    task.inlineInputJSON = json::dump(options);
    router_.sendSigned("assign", task.toJson());
    json::Json payload = completedPayload(id);
    // These are EXPECT checks because gtest's fatal ASSERT macros need a function that returns
    // void. A mismatch is recorded and the caller still gets the result.
    EXPECT_EQ(payload["engine_used"], workload);
    // The metered count must equal the images sent, so two PNGs in one job are metered as 2.
    EXPECT_EQ(payload["metering"]["images"], pngs.size());
    return resultOf(payload);
  }
  // Builds the sealer from the executor key that the control plane has seen proven. That proof
  // arrives some time after the host starts, hence the wait of up to 60 s, and hence the tests
  // call this after startServing.
  TestSealer sealer() {
    EXPECT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
    return TestSealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                      router_.signer());
  }
  // A sealed job of `workload` over `plaintext`; the result opened with the task key.
  json::Json sealedJob(const TestSealer& sealer, const std::string& id, const std::string& workload,
                       const std::string& plaintext) {
    // A fresh key for each job. The same key encrypts the input, goes into the manifest and opens
    // the uploaded output, so all three steps must use this one value.
    const crypto::Bytes taskKey = crypto::randomBytes(32);
    const auto input = sealer.encryptInput(crypto::asBytes(plaintext), taskKey, id, 4'194'304);
    // The manifest takes the descriptor of the encrypted input, so encryption comes first. The
    // transport and output fields below must be set before sign() is called, since the signature
    // is made over the manifest's JSON as it stands then.
    auto manifest = sealer.manifest(id, workload, taskKey, input.descriptor, EnvelopeSigner::nowMs());
    manifest.requiredTransport = "sealed_file";
    manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 20'975'616, 4'194'304};
    // The ciphertext is put on the download route before the assignment is sent, because the host
    // may fetch it as soon as the assignment arrives.
    downloads_.serve(id + "-input", DownloadArtifact{200, {{"Content-Type", "application/octet-stream"}},
                                                     std::string(input.bytes.begin(), input.bytes.end())});
    TaskAssignment task = durableAssignment(id, workload, "sealed_marketplace");
    // The assignment carries the signed manifest, the address to fetch the ciphertext from and the
    // address to upload the result to. The job id ties all three together, and the "-input" suffix
    // must match the name served above.
    task.sealedExecution = SealedExecutionAssignment{sealer.sign(manifest.toJson()),
                                                     coordinator_.baseUrl() + DownloadRoutes::path(id + "-input"),
                                                     ResultUploads::url(coordinator_, id)};
    router_.sendSigned("assign", task.toJson());
    json::Json payload = completedPayload(id);
    EXPECT_EQ(payload["engine_used"], workload + ":sealed_xpc_file_v1");
    // The result of a sealed job must travel only as the encrypted upload, so the "complete" frame
    // may not carry it inline.
    EXPECT_FALSE(payload.contains("inline_result_json"));
    const auto uploaded = uploads_.body(id);
    // A missing upload is recorded as a failure, and an empty object is returned so that the
    // optional is not dereferenced.
    if (!uploaded) {
      ADD_FAILURE() << id << ": nothing uploaded";
      return json::Json::object();
    }
    return json::parse(openSealedOutput(sealer, taskKey, id, payload, *uploaded));
  }
};

// The three empty subclasses give each job family its own gtest suite name, so one family can be
// run with a filter while the setup stays shared.
class VisionAnalysisJobEndToEnd : public AnalysisJobFixture {};
class OpticalFlowJobEndToEnd : public AnalysisJobFixture {};
class TrajectoryJobEndToEnd : public AnalysisJobFixture {};

TEST_F(VisionAnalysisJobEndToEnd, BarcodesRectanglesAndAFaceComeBackFromWhatTheTestDrew) {
  // "vision_pose" is offered as well, so that the pose task further down is turned away for its
  // operation and not because the workload was never offered.
  startServing({"vision_barcode", "vision_rectangles", "vision_face", "vision_pose"});

  // A QR code and EAN-13 bars, read back exactly.
  const std::string text = "https://tolvane.example/jobs?id=42&mode=qr";
  // Two images go into one job, and the checks rely on results keeping the order of the inputs:
  // index 0 is the QR code, index 1 the EAN-13 bars.
  const json::Json codes = analyse("barcode-1", "vision_barcode",
                                   {vision::testing::qrPng(text), vision::testing::ean13Png("590123412345")});
  EXPECT_EQ(codes["object"], "vision.barcode.result");
  EXPECT_EQ(codes["engine"], "zbar");
  ASSERT_EQ(codes["results"].size(), 2u);
  ASSERT_EQ(codes["results"][0]["barcode_count"], 1) << codes.dump();
  EXPECT_EQ(codes["results"][0]["barcodes"][0]["payload"], text);
  EXPECT_EQ(codes["results"][0]["barcodes"][0]["symbology"], "VNBarcodeSymbologyQR");
  ASSERT_EQ(codes["results"][1]["barcode_count"], 1) << codes.dump();
  EXPECT_EQ(codes["results"][1]["barcodes"][0]["payload"], vision::testing::ean13Digits("590123412345"));
  // The literal pins the check digit independently of the helper. For 590123412345 the digits in
  // odd places sum to 17 and those in even places to 22; 17 + 3 * 22 = 83, and 7 brings that to
  // the next multiple of 10.
  EXPECT_EQ(codes["results"][1]["barcodes"][0]["payload"], "5901234123457");

  // A drawn rectangle's corners, within 2 pixels.
  const int w = 480, h = 360;
  // The rectangle is drawn up to pixel 379 across and 259 down, both included, so its outer edges
  // lie at 380 and 260, which are the values expected below.
  const json::Json quads =
      analyse("rectangles-1", "vision_rectangles", {vision::testing::rectanglePng(w, h, 100, 80, 379, 259)},
              {{"payload", {{"max_rectangles", 3}, {"min_confidence", 0.5}}}});
  EXPECT_EQ(quads["engine"], "opencv");
  ASSERT_EQ(quads["results"][0]["rectangle_count"], 1) << quads.dump();
  const json::Json& corners = quads["results"][0]["rectangles"][0]["corners"];
  const std::pair<const char*, std::array<double, 2>> expected[] = {
      {"top_left", {100, 80}}, {"top_right", {380, 80}}, {"bottom_left", {100, 260}}, {"bottom_right", {380, 260}}};
  // Corners come back as fractions of the image size, so x is scaled by 480 and y by 360. The
  // expected top corners have the smaller y, which fixes the origin at the top left; a result
  // flipped vertically would miss by 180 pixels.
  for (const auto& [name, at] : expected) {
    EXPECT_NEAR(corners[name][0].get<double>() * w, at[0], 2.0) << name;
    EXPECT_NEAR(corners[name][1].get<double>() * h, at[1], 2.0) << name;
  }

  // A face built from opencv-data's frontal-face cascade.
  std::array<int, 3> box{};
  // facePng also reports through box where it drew the face: left, top and side length in pixels
  // of the 240-pixel image.
  const std::string face = vision::testing::facePng(5, 240, &box);
  const json::Json faces = analyse("face-1", "vision_face", {face});
  // More than one detection is accepted, but the first one listed has to be the drawn face.
  ASSERT_GE(faces["results"][0]["face_count"], 1) << faces.dump();
  const json::Json& found = faces["results"][0]["faces"][0]["bbox"];
  // The tolerance grows with the face, at 30% of its side: a face 100 pixels wide may be found up
  // to 30 pixels off. A cascade scans windows at discrete positions and scales, so an exact box
  // cannot be expected.
  EXPECT_NEAR(found["x"].get<double>() * 240, box[0], box[2] * 0.3);
  EXPECT_NEAR(found["y"].get<double>() * 240, box[1], box[2] * 0.3);
  EXPECT_NEAR(found["width"].get<double>() * 240, box[2], box[2] * 0.3);

  // A kind whose analysis needs the original platform's model is refused.
  TaskAssignment pose = durableAssignment("pose-1", "vision_pose", "marketplace_standard");
  // The task carries a valid image, under the single-image key "image_b64", so the refusal cannot
  // come from missing input.
  pose.inlineInputJSON = json::dump({{"image_b64", json::base64Encode(face)}});
  router_.sendSigned("assign", pose.toJson());
  const std::string reason = failureReason("pose-1");
  EXPECT_NE(reason.find("XPC Vision analysis operation is not permitted"), std::string::npos) << reason;

  // A task without an image is refused before the service is asked.
  TaskAssignment empty = durableAssignment("barcode-empty", "vision_barcode", "marketplace_standard");
  // The input is well-formed JSON with an empty "payload" and no image key, so the rejection is
  // about the absent image and not about parsing.
  empty.inlineInputJSON = json::dump({{"payload", json::Json::object()}});
  router_.sendSigned("assign", empty.toJson());
  const std::string none = failureReason("barcode-empty");
  EXPECT_NE(none.find("input_rejected: No image data found in input"), std::string::npos) << none;
}

// Sealed: the app moves ciphertext only; the task key opens the barcode result.
TEST_F(VisionAnalysisJobEndToEnd, ASealedBarcodeJobOpensToThePayload) {
  startServing({"vision_barcode"});
  const TestSealer keys = sealer();
  const std::string qr = vision::testing::qrPng("sealed payload 7");
  // A sealed job has no JSON input with base64 images. Its plaintext is this binary encoding of an
  // options object, empty here, and a list of named documents.
  const std::vector<XPCVisionOCRPayload::Document> documents{
      {"code.png", std::vector<std::uint8_t>(qr.begin(), qr.end())}};
  const auto payload = XPCVisionOCRPayload::encode(json::Json::object(), documents);
  const json::Json result =
      sealedJob(keys, "sealed-barcode-1", "vision_barcode", std::string(payload.begin(), payload.end()));
  EXPECT_EQ(result["object"], "vision.barcode.result");
  EXPECT_EQ(result["results"][0]["barcodes"][0]["payload"], "sealed payload 7");
}

TEST_F(OpticalFlowJobEndToEnd, TheFlowOfATranslatedTextureIsItsShift) {
  startServing({"vision_optical_flow"});
  // Four frames a second, each moved 4 right and 1.5 up: the samples at 0.25 s are single frames.
  const fs::path video = dir_ / "shift.mp4";
  // Eight frames at 4 per second make a 2-second video. The vertical shift is negative because y
  // grows downward in image coordinates, so -1.5 is a move up.
  vision::testing::writeShiftedTextureVideo(video, 320, 240, 8, 4, 4.0, -1.5);
  TaskAssignment task = durableAssignment("flow-1", "vision_optical_flow", "marketplace_standard");
  task.inlineInputJSON = json::dump({{"video_b64", json::base64Encode(fileBytes(video))},
                                     {"interval_seconds", 0.25}, {"grid", 4}});
  router_.sendSigned("assign", task.toJson());
  const json::Json payload = completedPayload("flow-1");
  EXPECT_EQ(payload["engine_used"], "vision_optical_flow");
  // Video is metered in minutes: 2 s is about 0.0333, and the tolerance of 0.002 minutes is 0.12
  // s, less than the 0.25 s of one frame.
  EXPECT_NEAR(payload["metering"]["minutes"].get<double>(), 2.0 / 60, 0.002);
  const json::Json result = resultOf(payload);
  EXPECT_EQ(result["object"], "vision.optical_flow.result");
  EXPECT_EQ(result["engine"], "opencv-dis:xpc_v1");
  EXPECT_EQ(result["frames_analyzed"], 8);
  // Flow is measured between neighbouring samples, so 8 analysed frames give 7 pairs.
  ASSERT_EQ(result["pairs"].size(), 7u);
  for (const json::Json& pair : result["pairs"]) {
    // The length of the shift (4, -1.5) is the square root of 18.25, about 4.27 pixels.
    EXPECT_NEAR(pair["mean_magnitude"].get<double>(), std::hypot(4.0, 1.5), 0.5);
    // Only the four inner cells of the 4 x 4 grid are checked. At the border, texture enters or
    // leaves the picture between two frames and has no counterpart to match.
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c) {
        EXPECT_NEAR(pair["grid"][r][c][0].get<double>(), 4.0, 0.5) << pair.dump();
        EXPECT_NEAR(pair["grid"][r][c][1].get<double>(), -1.5, 0.5) << pair.dump();
      }
  }
}

TEST_F(OpticalFlowJobEndToEnd, ASealedFlowJobOpensToTheShift) {
  startServing({"vision_optical_flow"});
  const TestSealer keys = sealer();
  const fs::path video = dir_ / "sealed-shift.mp4";
  // This shift goes left and down, the reverse of the inline test's signs, so swapped axes or a
  // lost sign would show. Four frames give the three pairs expected below.
  vision::testing::writeShiftedTextureVideo(video, 320, 240, 4, 4, -2.0, 3.0);
  const std::string bytes = fileBytes(video);
  const sealed::VideoHeader header{
      .videoBytes = bytes.size(), .fileExtension = "mp4", .sampleIntervalSeconds = 0.25, .gridSize = 4};
  // The payload list holds views into bytes, so that string must stay alive and unchanged until
  // packInputBundle has returned. The header's videoBytes is taken from the same string.
  const std::string_view payloads[] = {bytes};
  const std::string plaintext = sealed::packInputBundle(SealedVisionOpticalFlowBundle::kMagic,
                                                        SealedVisionOpticalFlowBundle::header(header), payloads);
  const json::Json result = sealedJob(keys, "sealed-flow-1", "vision_optical_flow", plaintext);
  ASSERT_EQ(result["pairs"].size(), 3u) << result.dump().substr(0, 1000);
  EXPECT_NEAR(result["pairs"][1]["grid"][1][1][0].get<double>(), -2.0, 0.5);
  EXPECT_NEAR(result["pairs"][1]["grid"][1][1][1].get<double>(), 3.0, 0.5);
}

TEST_F(TrajectoryJobEndToEnd, ADotThrownAcrossTheSceneIsOneTrajectoryAlongItsPath) {
  startServing({"vision_trajectory"});
  const fs::path video = dir_ / "throw.mp4";
  // The dot's position in pixels after t seconds. It starts at (30, 210), passes (170, 110) at t =
  // 1 and is highest near t = 1.21, where y is about 107, before it falls again.
  const auto path = [](double t) { return std::array<double, 2>{30 + 140 * t, 210 - 170 * t + 70 * t * t}; };
  vision::testing::writeMovingDotVideo(video, 320, 240, 50, 25, 5, 5, path);
  TaskAssignment task = durableAssignment("trajectory-1", "vision_trajectory", "marketplace_standard");
  task.inlineInputJSON = json::dump({{"video_b64", json::base64Encode(fileBytes(video))}, {"trajectory_length", 8}});
  router_.sendSigned("assign", task.toJson());
  const json::Json payload = completedPayload("trajectory-1");
  EXPECT_EQ(payload["engine_used"], "vision_trajectory");
  const json::Json result = resultOf(payload);
  EXPECT_EQ(result["object"], "vision.trajectory.result");
  EXPECT_EQ(result["frames_analyzed"], 50);
  // Exactly one trajectory: a path broken into pieces, or noise reported as a second one, fails
  // here.
  ASSERT_EQ(result["trajectories"].size(), 1u) << result.dump().substr(0, 2000);
  const json::Json& trajectory = result["trajectories"][0];
  EXPECT_GE(trajectory["confidence"].get<double>(), 0.9);
  // The video has 25 frames a second, so 0.2 s is frame 5 and 1.96 s is frame 49, the last of the
  // 50.
  EXPECT_NEAR(trajectory["start_seconds"].get<double>(), 0.2, 0.1);
  EXPECT_NEAR(trajectory["end_seconds"].get<double>(), 1.96, 0.1);
  // Each point is compared with the nearest place on the curve, sampled every millisecond. The dot
  // moves at most about 0.22 pixels in that time, far below the 2-pixel limit. This checks the
  // shape of the path, not when each point was reached.
  for (const json::Json& point : trajectory["points"]) {
    double nearest = 1e9;
    for (double t = 0; t <= 2; t += 0.001) {
      const auto [x, y] = path(t);
      nearest = std::min(nearest, std::hypot(point[0].get<double>() * 320 - x, point[1].get<double>() * 240 - y));
    }
    EXPECT_LT(nearest, 2.0) << point.dump();
  }
}

TEST_F(TrajectoryJobEndToEnd, ASealedJobOpensToTheTrajectory) {
  startServing({"vision_trajectory"});
  const TestSealer keys = sealer();
  const fs::path video = dir_ / "sealed-throw.mp4";
  vision::testing::writeMovingDotVideo(video, 320, 240, 40, 25, 4, 5, [](double t) {
    return std::array<double, 2>{280 - 150 * t, 40 + 60 * t + 40 * t * t};
  });
  const std::string bytes = fileBytes(video);
  // The trajectory options travel in the bundle header here, where the inline job names them in
  // its JSON.
  const sealed::VideoHeader header{
      .videoBytes = bytes.size(), .fileExtension = "mp4", .trajectoryLength = 10, .minimumConfidence = 0.8};
  const std::string_view payloads[] = {bytes};
  const std::string plaintext = sealed::packInputBundle(SealedVisionTrajectoryBundle::kMagic,
                                                        SealedVisionTrajectoryBundle::header(header), payloads);
  const json::Json result = sealedJob(keys, "sealed-trajectory-1", "vision_trajectory", plaintext);
  EXPECT_EQ(result["frames_analyzed"], 40);
  ASSERT_EQ(result["trajectories"].size(), 1u) << result.dump().substr(0, 1000);
  const json::Json& first = result["trajectories"][0]["points"][0];
  // At frame 4, or 0.16 s, the dot is at x = 280 - 24 = 256. It moves 6 pixels a frame, so a
  // tolerance of 4 still catches a start that is one frame off.
  EXPECT_NEAR(first[0].get<double>() * 320, 280 - 150 * 0.16, 4.0);
}

}  // namespace vision_analysis_job
}  // namespace tolvane::testing
