/*
 * Checks the three sealed video kinds from request envelope to sealed result. Hand-built bundles
 * go through each kind's unpack, and the outcome is compared as an error name and case number, or
 * as kPassed. Tables probe header size, key sets, number types, ranges and payload length close to
 * their limits. The last test follows one trajectory job through sealing, request decoding,
 * manifest verification, decryption, unpacking and sealing of the result, then sends the response
 * records through JSON and back.
 */
#include "app/Execution/sealed_video_vision_contracts.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_video_vision_contracts_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;
using testing::onePayloadBundle;

// Adds nothing to the base fixture; deriving gives these tests their own suite name in the
// GoogleTest output.
class SealedVideoVisionTest : public testing::SealedJobFixture {};

TEST(SealedVideoVisionRequestTest, KeySetsAndCaps) {
  // The lambdas discard what decode returns, so the shared check can observe only whether decoding
  // raised, and with which error type.
  const testing::SealedRequestKind kinds[] = {
      {"SealedXPCVisionOpticalFlowContractError", [](auto d) { SealedXPCVisionOpticalFlowRequest::decode(d); }, false},
      {"SealedXPCVisionSceneContractError", [](auto d) { SealedXPCVisionSceneRequest::decode(d); }, false},
      {"SealedXPCVisionTrajectoryContractError", [](auto d) { SealedXPCVisionTrajectoryRequest::decode(d); }, false},
  };
  for (const auto& kind : kinds) testing::expectRequestKeySetsAndCaps(kind);
}

TEST_F(SealedVideoVisionTest, OpticalFlowBundleTable) {
  // 2 is the position of invalidInput, counted from 0. Every refusal in this test is expected to
  // be that one case.
  const Failure invalid{"SealedXPCVisionOpticalFlowContractError", 2};
  // Numbers are spliced in as raw JSON text, which lets a case pass true, 8.5 or a quoted "4"
  // where a number belongs. Only the extension gets its quotes here.
  auto header = [](const std::string& bytes, const std::string& extension, const std::string& interval,
                   const std::string& grid) {
    return R"({"video_bytes":)" + bytes + R"(,"file_extension":")" + extension + R"(","sample_interval_seconds":)" +
           interval + R"(,"grid_size":)" + grid + "}";
  };
  const std::string valid = header("4", "mp4", "1", "8");
  std::string header4096 = valid;
  // Spaces after the opening brace are legal JSON whitespace, so the content stays the same and
  // only the length grows, to exactly 4,096 bytes.
  header4096.insert(1, std::string(4'096 - valid.size(), ' '));
  std::string header4097 = header4096;
  header4097.insert(1, " ");
  // Several cases are built so that one rule alone can refuse them. "video_bytes 0" has an empty
  // payload, so the lengths agree; "video_bytes true" has one byte, so reading true as 1 would let
  // it through. The 12-byte string needs its explicit length, since a plain C string would end at
  // the first zero byte.
  const std::pair<const char*, std::pair<std::string, Failure>> cases[] = {
      {"valid", {onePayloadBundle("TVVOF001", valid, "abcd"), kPassed}},
      {"header of 4,096 bytes", {onePayloadBundle("TVVOF001", header4096, "abcd"), kPassed}},
      {"header of 4,097 bytes", {onePayloadBundle("TVVOF001", header4097, "abcd"), invalid}},
      {"magic and length only", {std::string("TVVOF001\0\0\0\0", 12), invalid}},
      {"fifth key", {onePayloadBundle("TVVOF001", valid.substr(0, valid.size() - 1) + R"(,"x":1})", "abcd"), invalid}},
      {"no grid size", {onePayloadBundle("TVVOF001", R"({"video_bytes":4,"file_extension":"mp4","sample_interval_seconds":1})", "abcd"), invalid}},
      {"video_bytes 0", {onePayloadBundle("TVVOF001", header("0", "mp4", "1", "8"), ""), invalid}},
      {"video_bytes true", {onePayloadBundle("TVVOF001", header("true", "mp4", "1", "8"), "a"), invalid}},
      {"video_bytes a string", {onePayloadBundle("TVVOF001", header("\"4\"", "mp4", "1", "8"), "abcd"), invalid}},
      {"grid 8.0", {onePayloadBundle("TVVOF001", header("4", "mp4", "1", "8.0"), "abcd"), kPassed}},
      {"grid 8.5", {onePayloadBundle("TVVOF001", header("4", "mp4", "1", "8.5"), "abcd"), invalid}},
      {"grid 3", {onePayloadBundle("TVVOF001", header("4", "mp4", "1", "3"), "abcd"), invalid}},
      {"grid 33", {onePayloadBundle("TVVOF001", header("4", "mp4", "1", "33"), "abcd"), invalid}},
      {"interval 0.25", {onePayloadBundle("TVVOF001", header("4", "mp4", "0.25", "8"), "abcd"), kPassed}},
      {"interval 10", {onePayloadBundle("TVVOF001", header("4", "mp4", "10", "8"), "abcd"), kPassed}},
      {"interval 0.2", {onePayloadBundle("TVVOF001", header("4", "mp4", "0.2", "8"), "abcd"), invalid}},
      {"interval a string", {onePayloadBundle("TVVOF001", header("4", "mp4", "\"1\"", "8"), "abcd"), invalid}},
      {"one byte after", {onePayloadBundle("TVVOF001", valid, "abcde"), invalid}},
      {"one byte missing", {onePayloadBundle("TVVOF001", valid, "abc"), invalid}},
      {"upper-case MOV", {onePayloadBundle("TVVOF001", header("4", "MOV", "1", "8"), "abcd"), kPassed}},
      {"avi", {onePayloadBundle("TVVOF001", header("4", "avi", "1", "8"), "abcd"), invalid}},
      {"scene's magic", {onePayloadBundle("TVVSC001", valid, "abcd"), invalid}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    // A new directory for each case, so the emptiness check below sees just what this one unpack
    // left.
    const fs::path directory = freshDirectory();
    EXPECT_EQ(failureOf([&] { SealedVisionOpticalFlowBundle::unpack(write(c.first), "task-1", directory); }), c.second);
    // Works in both directions: a refused bundle must leave the directory empty and an accepted
    // one must leave a file. The returned UnpackedFile is already gone by now, so destroying it
    // must not delete the video.
    EXPECT_EQ(fs::is_empty(directory), c.second != kPassed) << "no file is left behind on failure";
  }
  const auto unpacked =
      SealedVisionOpticalFlowBundle::unpack(write(onePayloadBundle("TVVOF001", header("4", "MOV", "0.5", "16"), "abcd")),
                                            "task-1", freshDirectory());
  // Interval and grid differ from the valid header above, which shows they are read from the
  // bundle. "MOV" keeps its case in the request and in the file name.
  EXPECT_EQ(unpacked.request, (XPCVisionOpticalFlowRequest{"task-1", "MOV", 0.5, 16}));
  // rfind with position 0 can match only at the start, so this is a starts-with test that includes
  // the dash before the unique part.
  EXPECT_EQ(unpacked.file.filename().string().rfind("tv-sealed-vision-optical-flow-", 0), 0u);
  EXPECT_EQ(unpacked.file.extension(), ".MOV");
  // The bundle is valid here, so the dot in the task ID is what gets refused.
  EXPECT_EQ(failureOf([&] { SealedVisionOpticalFlowBundle::unpack(write(onePayloadBundle("TVVOF001", valid, "abcd")), "task.1", freshDirectory()); }),
            invalid);
  const fs::path link = dir_ / "link";
  // The link leads to a valid bundle; the refusal comes from the path being a symbolic link.
  fs::create_symlink(write(onePayloadBundle("TVVOF001", valid, "abcd")), link);
  EXPECT_EQ(failureOf([&] { SealedVisionOpticalFlowBundle::unpack(link, "task-1", freshDirectory()); }), invalid);
}

TEST_F(SealedVideoVisionTest, SceneAndTrajectoryHeaders) {
  const Failure sceneInvalid{"SealedXPCVisionSceneContractError", 2};
  // The payload "ab" is two bytes, matching video_bytes 2 in the headers below, so length is not
  // what fails.
  auto scene = [&](const std::string& header) {
    return failureOf([&] { SealedVisionSceneBundle::unpack(write(onePayloadBundle("TVVSC001", header, "ab")), "task-1", freshDirectory()); });
  };
  EXPECT_EQ(scene(R"({"video_bytes":2,"file_extension":"m4v","sample_interval_seconds":0.5})"), kPassed);
  EXPECT_EQ(scene(R"({"video_bytes":2,"file_extension":"m4v","sample_interval_seconds":30})"), kPassed);
  EXPECT_EQ(scene(R"({"video_bytes":2,"file_extension":"m4v","sample_interval_seconds":0.25})"), sceneInvalid);
  // grid_size is a field of the shared VideoHeader, yet a scene header may not carry it: keys of
  // other kinds count as unknown.
  EXPECT_EQ(scene(R"({"video_bytes":2,"file_extension":"m4v","sample_interval_seconds":1,"grid_size":8})"),
            sceneInvalid);

  const Failure trajectoryInvalid{"SealedXPCVisionTrajectoryContractError", 2};
  auto trajectory = [&](const std::string& length, const std::string& confidence) {
    const std::string header = R"({"video_bytes":2,"file_extension":"mp4","trajectory_length":)" + length +
                               R"(,"minimum_confidence":)" + confidence + "}";
    return failureOf(
        [&] { SealedVisionTrajectoryBundle::unpack(write(onePayloadBundle("TVVTR001", header, "ab")), "task-1", freshDirectory()); });
  };
  EXPECT_EQ(trajectory("10", "0"), kPassed);
  EXPECT_EQ(trajectory("50", "1"), kPassed);
  EXPECT_EQ(trajectory("10", "1.01"), trajectoryInvalid);
  EXPECT_EQ(trajectory("4", "0.5"), trajectoryInvalid);
  EXPECT_EQ(trajectory("0", "0.5"), trajectoryInvalid);
  // Read as 1, true would lie within the allowed range, so this refusal shows that booleans are
  // not taken as numbers.
  EXPECT_EQ(trajectory("10", "true"), trajectoryInvalid);
}

TEST_F(SealedVideoVisionTest, ManifestRulesAndRoundTrip) {
  // "video" is five bytes, hence videoBytes 5. Interval and grid stay at zero and must not reach
  // the header text, because a trajectory bundle refuses keys that are not its own.
  const sealed::VideoHeader header{.videoBytes = 5, .fileExtension = "mp4", .trajectoryLength = 12,
                                   .minimumConfidence = 0.75};
  const Sealed s = seal("task-1", "vision_trajectory",
                        onePayloadBundle("TVVTR001", SealedVisionTrajectoryBundle::header(header), "video"), 4'194'304,
                        [](SealedExecutionManifest& m) {
                          // 20,975,616 is the 20,971,520-byte result limit plus 4,096, leaving
                          // room for ciphertext to be longer than the plain result.
                          m.output = {SealedArtifactDescriptor::kAlgorithm, 20'975'616, 4'194'304};
                        });
  const auto request =
      SealedXPCVisionTrajectoryRequest::decode(SealedXPCVisionTrajectoryRequest{s.signedManifest, "", ""}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Each edit works on a fresh copy of the verified manifest, so a case differs from the accepted
  // one only by what its lambda changes.
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit, const sealed::ManifestRules& rules) {
    SealedExecutionManifest copy = m;
    edit(copy);
    return sealed::manifestFits(copy, rules, std::nullopt);
  };
  EXPECT_TRUE(fits([](auto&) {}, SealedVisionTrajectoryBundle::kManifest));
  // The largest accepted input is the 2,147,483,648-byte video limit plus 131,072; one byte more
  // is refused on the next line.
  EXPECT_TRUE(fits([](auto& c) { c.input.ciphertextBytes = 2'147'614'720; }, SealedVisionTrajectoryBundle::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.input.ciphertextBytes = 2'147'614'721; }, SealedVisionTrajectoryBundle::kManifest));
  // These kinds run without a model, so naming one is enough to make the manifest unfit.
  EXPECT_FALSE(fits([](auto& c) { c.modelID = "m"; }, SealedVisionTrajectoryBundle::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.workloadID = "vision_scene"; }, SealedVisionSceneBundle::kManifest))
      << "output maximum over 2 MiB + 128";
  // 2,097,280 is the 2,097,152-byte scene result limit plus 128. Both the workload and the output
  // maximum have to change for the trajectory manifest to fit a scene job.
  EXPECT_TRUE(fits([](auto& c) { c.workloadID = "vision_scene"; c.output.maximumCiphertextBytes = 2'097'280; },
                   SealedVisionSceneBundle::kManifest));
  EXPECT_TRUE(fits([](auto& c) { c.workloadID = "vision_optical_flow"; }, SealedVisionOpticalFlowBundle::kManifest));

  const auto unpacked = SealedVisionTrajectoryBundle::unpack(decryptFile(m, s.ciphertext, dir_.path()), m.taskID, freshDirectory());
  EXPECT_EQ(unpacked.request, (XPCVisionTrajectoryRequest{"task-1", "mp4", 12, 0.75}));
  const fs::path result = sealed::writePrivateResultFile(
      R"({"trajectories":[]})", SealedVisionTrajectoryBundle::kResultMaxBytes, dir_.path(), "tv-sealed-video-result",
      SealedXPCVisionTrajectoryContractError::outputTooLarge);
  EXPECT_EQ(sealFileAndOpen(m, result, dir_.path()), R"({"trajectories":[]})");
  // 20,971,521 bytes is one over the limit; 4 is the position of outputTooLarge.
  EXPECT_EQ(failureOf([&] {
              sealed::writePrivateResultFile(std::string(20'971'521, 'x'), SealedVisionTrajectoryBundle::kResultMaxBytes,
                                             dir_.path(), "tv-sealed-video-result",
                                             SealedXPCVisionTrajectoryContractError::outputTooLarge);
            }),
            Failure("SealedXPCVisionTrajectoryContractError", 4));
  // The input descriptor doubles as the output one, since the round trip just needs a filled
  // descriptor to compare.
  const SealedXPCVisionTrajectoryResponse response{m.taskID, m.input, 3.0, sealed::engineID(m.workloadID, true), 9.5, 120};
  EXPECT_EQ(SealedXPCVisionTrajectoryResponse::fromJson(response.toJson()), response);
  const SealedXPCVisionSceneResponse scene{m.taskID, m.input, 3.0, "vision_scene:sealed_xpc_file_v1", 9.5, 10};
  EXPECT_EQ(SealedXPCVisionSceneResponse::fromJson(scene.toJson()), scene);
  // A round trip alone would still pass if both directions used the same wrong key, so the name
  // itself is checked too.
  EXPECT_TRUE(scene.toJson().contains("sampled_frames"));
}

}  // namespace sealed_video_vision_contracts_test
}  // namespace tolvane
