/*
 * Checks the sealed thumbnail and transcode contracts from the outside, using bundles built by
 * hand or by the code's own header functions. Most failures are compared as a pair of error domain
 * and case number, so the tests also pin the order of the enums. Tables place values just inside
 * and just outside a limit, and several cases also check that a refused call leaves no file. The
 * last test follows a thumbnail job through sealing, request decoding, decryption, unpacking and
 * sealing of the result.
 */
#include "app/Execution/sealed_video_transcode_contracts.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_video_transcode_contracts_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;
using testing::onePayloadBundle;

class SealedVideoTranscodeTest : public testing::SealedJobFixture {};

TEST(SealedVideoTranscodeRequestTest, KeySetsAndCaps) {
  // Each row pairs an error domain with the decoder expected to raise it, so both request types go
  // through the same shared checks.
  const testing::SealedRequestKind kinds[] = {
      {"SealedXPCAVThumbnailContractError", [](auto d) { SealedXPCAVThumbnailRequest::decode(d); }, false},
      {"SealedXPCVTTranscodeContractError", [](auto d) { SealedXPCVTTranscodeRequest::decode(d); }, false},
  };
  for (const auto& kind : kinds) testing::expectRequestKeySetsAndCaps(kind);
}

TEST_F(SealedVideoTranscodeTest, InputHeaderTables) {
  // Case 2 of the thumbnail enum is invalidInput.
  const Failure thumbInvalid{"SealedXPCAVThumbnailContractError", 2};
  // The count is spliced in as raw JSON text, which lets a case pass 2.5 as easily as an integer.
  // The header's video_bytes stays at 4 whatever video is given.
  auto thumbnail = [&](const std::string& extension, const std::string& count, const std::string& video = "abcd") {
    const std::string header =
        R"({"video_bytes":4,"file_extension":")" + extension + R"(","thumbnail_count":)" + count + "}";
    // A new directory for each call, so that its contents can come from this call alone.
    const fs::path directory = freshDirectory();
    const Failure f =
        failureOf([&] { SealedAVThumbnailBundle::unpack(write(onePayloadBundle("TVVAT001", header, video)), "task-1", directory); });
    // The directory must be empty exactly when the call failed: success leaves the video there,
    // failure leaves nothing.
    EXPECT_EQ(fs::is_empty(directory), f != kPassed);
    return f;
  };
  // Upper case passes here, while the transcode table below refuses the same "MOV". 20 is the
  // highest accepted count, as the next case shows with 21.
  EXPECT_EQ(thumbnail("MOV", "20"), kPassed);
  EXPECT_EQ(thumbnail("mp4", "21"), thumbInvalid);
  EXPECT_EQ(thumbnail("mp4", "0"), thumbInvalid);
  EXPECT_EQ(thumbnail("mp4", "2.5"), thumbInvalid);
  EXPECT_EQ(thumbnail("mp4", "5", "abcde"), thumbInvalid) << "one byte after the video";
  const auto unpacked = SealedAVThumbnailBundle::unpack(
      write(onePayloadBundle("TVVAT001", R"({"video_bytes":4,"file_extension":"MOV","thumbnail_count":3})", "abcd")), "task-1",
      freshDirectory());
  // The extension reaches the request as written, without being lowered.
  EXPECT_EQ(unpacked.request, (XPCAVThumbnailRequest{"task-1", "MOV", 3}));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(unpacked.file.filename().string().rfind("tv-sealed-av-thumbnail-", 0), 0u);
  EXPECT_EQ(unpacked.file.extension(), ".MOV");

  // invalidInput is case 2 in this enum as well; the numbers differ only from case 3 on.
  const Failure transcodeInvalid{"SealedXPCVTTranscodeContractError", 2};
  auto transcode = [&](const std::string& header, const std::string& taskID = "task-1") {
    return failureOf([&] {
      SealedVTTranscodeInputBundle::unpack(write(onePayloadBundle("TVVTT001", header, "abcd")), taskID, freshDirectory());
    });
  };
  auto header = [](const std::string& extension, const std::string& codec, const std::string& bitrate) {
    return R"({"video_bytes":4,"file_extension":")" + extension + R"(","codec":")" + codec + R"(","bitrate_kbps":)" +
           bitrate + "}";
  };
  // 100,000 is an accepted bitrate; the lower end is covered by 249 failing and 250 passing
  // further down.
  EXPECT_EQ(transcode(header("mp4", "hevc", "100000")), kPassed);
  EXPECT_EQ(transcode(header("MOV", "h264", "5000")), transcodeInvalid);
  // The bitrate range holds for ProRes too, even though its result document never shows a bitrate.
  EXPECT_EQ(transcode(header("mov", "prores", "249")), transcodeInvalid);
  EXPECT_EQ(transcode(header("mov", "vp9", "5000")), transcodeInvalid);
  EXPECT_EQ(transcode(R"({"video_bytes":4,"file_extension":"mov","codec":"h264"})"), transcodeInvalid);
  // The header is valid here; the dot in the task ID is the reason for the refusal.
  EXPECT_EQ(transcode(header("mov", "h264", "5000"), "task.1"), transcodeInvalid);
  std::string long4097 = header("mov", "h264", "5000");
  // The spaces go right after the opening brace, where JSON allows them. The header stays well
  // formed and fails for its length alone, 4,097 bytes.
  long4097.insert(1, std::string(4'097 - long4097.size(), ' '));
  EXPECT_EQ(transcode(long4097), transcodeInvalid);
  const auto decoded =
      SealedVTTranscodeInputBundle::unpack(write(onePayloadBundle("TVVTT001", header("m4v", "prores", "250"), "abcd")), "task-1",
                                           freshDirectory());
  EXPECT_EQ(decoded.request, (XPCVTTranscodeRequest{"task-1", "prores", 250}));
  EXPECT_EQ(decoded.file.filename().string().rfind("tv-sealed-vt-input-", 0), 0u);
}

TEST_F(SealedVideoTranscodeTest, TranscodeOutputTable) {
  // Ten bytes long, to match the output size of 10 given to resultDocument below.
  const fs::path video = write("0123456789");
  // Case 3 of the transcode enum is invalidOutput.
  const Failure invalid{"SealedXPCVTTranscodeContractError", 3};
  const std::string h264 = SealedVTTranscodeOutputBundle::resultDocument("h264", 10, 120, 5000);
  // The whole text is compared, which pins the sorted key order and the form of the numbers, for
  // example 120 seconds as 120.0 and 2.0 minutes.
  EXPECT_EQ(h264,
            R"({"bitrate_kbps":5000,"codec":"h264","engine":"videotoolbox:xpc_v1","object":"vt.transcode.result",)"
            R"("output_bytes":10,"output_duration_seconds":120.0,"usage":{"minutes":2.0}})");
  // A bitrate is passed on purpose; it must not appear in the ProRes document.
  const std::string prores = SealedVTTranscodeOutputBundle::resultDocument("prores", 10, 120, 5000);
  std::string proresWithBitrate = prores;
  // Position 1 is just behind the opening brace, so the added text with its trailing comma leaves
  // valid JSON with one key too many.
  proresWithBitrate.insert(1, R"("bitrate_kbps":5000,)");
  std::string h264WithoutBitrate = h264;
  // Works because bitrate_kbps sorts first and so directly follows the brace.
  h264WithoutBitrate.erase(1, std::string(R"("bitrate_kbps":5000,)").size());
  std::string padded4097 = h264;
  padded4097.insert(1, std::string(4'097 - h264.size(), ' '));
  // The rows from "bytes off" on come straight from resultDocument, which writes such values
  // without complaint; the refusal has to come from pack.
  const std::pair<const char*, std::pair<std::string, Failure>> cases[] = {
      {"h264", {h264, kPassed}},
      {"prores", {prores, kPassed}},
      {"prores with bitrate", {proresWithBitrate, invalid}},
      {"h264 without bitrate", {h264WithoutBitrate, invalid}},
      {"4,097 bytes", {padded4097, invalid}},
      {"bytes off", {SealedVTTranscodeOutputBundle::resultDocument("h264", 11, 120, 5000), invalid}},
      {"bitrate 249", {SealedVTTranscodeOutputBundle::resultDocument("hevc", 10, 120, 249), invalid}},
      {"unknown codec", {SealedVTTranscodeOutputBundle::resultDocument("av1", 10, 120, 5000), invalid}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    // The counter gives each case a path of its own, so a bundle written by an earlier case cannot
    // satisfy the existence check.
    const fs::path destination = dir_ / ("bundle-" + std::to_string(directories_++));
    EXPECT_EQ(failureOf([&] { SealedVTTranscodeOutputBundle::pack(c.first, video, destination); }), c.second);
    EXPECT_EQ(fs::exists(destination), c.second == kPassed);
  }
}

TEST_F(SealedVideoTranscodeTest, ManifestRulesAndRoundTrip) {
  // videoBytes must equal the length of the payload "video", which is 5.
  const sealed::VideoHeader header{.videoBytes = 5, .fileExtension = "mp4", .thumbnailCount = 4};
  const Sealed s = seal("task-1", "av_thumbnail", onePayloadBundle("TVVAT001", SealedAVThumbnailBundle::header(header), "video"),
                        4'194'304, [](SealedExecutionManifest& m) {
                          m.output = {SealedArtifactDescriptor::kAlgorithm, 20'975'616, 4'194'304};
                        });
  const auto request = SealedXPCAVThumbnailRequest::decode(SealedXPCAVThumbnailRequest{s.signedManifest, "", ""}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Edits a copy, so one case cannot affect the next or the manifest used for decryption below.
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit, const sealed::ManifestRules& rules) {
    SealedExecutionManifest copy = m;
    edit(copy);
    return sealed::manifestFits(copy, rules, std::nullopt);
  };
  EXPECT_TRUE(fits([](auto&) {}, SealedAVThumbnailBundle::kManifest));
  // One byte above the allowed output limit; the unedited manifest sits exactly on it.
  EXPECT_FALSE(fits([](auto& c) { c.output.maximumCiphertextBytes = 20'975'617; }, SealedAVThumbnailBundle::kManifest));
  // The workload and the output limit change together because the transcode rules name another
  // workload. The input descriptor is left alone, as both jobs share that limit.
  EXPECT_TRUE(fits([](auto& c) { c.workloadID = "vt_transcode"; c.output.maximumCiphertextBytes = 4'295'098'368; },
                   SealedVTTranscodeInputBundle::kManifest));
  const auto unpacked = SealedAVThumbnailBundle::unpack(decryptFile(m, s.ciphertext, dir_.path()), m.taskID, freshDirectory());
  EXPECT_EQ(unpacked.request.thumbnailCount, 4);
  // Case 4 of the thumbnail enum is outputTooLarge.
  const Failure tooLarge{"SealedXPCAVThumbnailContractError", 4};
  EXPECT_EQ(failureOf([&] {
              // One byte more than kResultMaxBytes.
              sealed::writePrivateResultFile(std::string(20'971'521, 'x'), SealedAVThumbnailBundle::kResultMaxBytes,
                                             dir_.path(), "tv-sealed-thumbnail-result",
                                             SealedXPCAVThumbnailContractError::outputTooLarge);
            }),
            tooLarge);
  const fs::path result = sealed::writePrivateResultFile(R"({"object":"av.thumbnail.result"})",
                                                         SealedAVThumbnailBundle::kResultMaxBytes, dir_.path(),
                                                         "tv-sealed-thumbnail-result",
                                                         SealedXPCAVThumbnailContractError::outputTooLarge);
  // Sealing the file and opening it again must give back the same text.
  EXPECT_EQ(sealFileAndOpen(m, result, dir_.path()), R"({"object":"av.thumbnail.result"})");
  const SealedXPCAVThumbnailResponse response{m.taskID, m.input, 1.0, sealed::engineID("av_thumbnail", true), 4};
  // Relies on the defaulted equality, so a field missing from the key map would show up here.
  EXPECT_EQ(SealedXPCAVThumbnailResponse::fromJson(response.toJson()), response);
  const SealedXPCVTTranscodeResponse transcode{m.taskID, m.input, 1.0, "vt_transcode:sealed_xpc_file_v1"};
  EXPECT_EQ(SealedXPCVTTranscodeResponse::fromJson(transcode.toJson()), transcode);
}

}  // namespace sealed_video_transcode_contracts_test
}  // namespace tolvane
