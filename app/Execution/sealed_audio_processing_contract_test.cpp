/*
 * Checks which sealed audio requests, bundles and manifests are accepted and which are refused,
 * and with what error. The two bundle tables write each row to a file, unpack it into a fresh
 * directory, compare the failure with the expected one, and then look in the directory for a file
 * left behind. The last test follows one denoise job from sealing through the request, manifest
 * check, decryption and unpacking to sealing the audio again, so each of its steps needs the
 * result of the one before.
 */
#include "app/Execution/sealed_audio_processing_contract.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_audio_processing_contract_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;

// Adds nothing of its own; the separate name gives these tests their own suite on top of the
// shared job fixture.
class SealedAudioProcessingTest : public testing::SealedJobFixture {};

TEST(SealedAudioProcessingRequestTest, KeySetsAndCaps) {
  // The generic lambdas hide the two request types behind one signature, so the same checks run on
  // both. The decoded request is dropped because only a failure matters here.
  const testing::SealedRequestKind kinds[] = {
      {"SealedXPCAudioClassificationError", [](auto d) { SealedXPCAudioClassificationRequest::decode(d); }, false},
      {"SealedXPCAudioDSPContractError", [](auto d) { SealedXPCAudioDSPRequest::decode(d); }, false},
  };
  for (const auto& kind : kinds) testing::expectRequestKeySetsAndCaps(kind);
}

TEST_F(SealedAudioProcessingTest, ClassificationBundleTable) {
  // The code is the enumerator's position counted from zero, so 2 is invalidInput. Reordering the
  // enum would break these expectations.
  const Failure invalid{"SealedXPCAudioClassificationError", 2};
  // Sets the length byte independently of the extension, which pack cannot do as it writes the
  // true size.
  auto raw = [](char length, const std::string& rest) { return std::string("TVACL001") + length + rest; };
  // Refused rows mostly break one rule each. "ogg" and "a" have a permitted length but are not
  // accepted extensions. The \x09 row has ten bytes after the length, enough for a nine-byte
  // extension and one byte of audio, so only the limit of 8 refuses it. The "wa" row promises
  // three bytes and holds two, and the last row ends right after its length byte.
  const std::pair<std::string, Failure> cases[] = {
      {SealedAudioClassificationBundle::pack("wav", "a"), kPassed},
      {SealedAudioClassificationBundle::pack("WAV", "abc"), kPassed},
      {SealedAudioClassificationBundle::pack("aiff", "a"), kPassed},
      {SealedAudioClassificationBundle::pack("ogg", "a"), invalid},
      {SealedAudioClassificationBundle::pack("wav", ""), invalid},
      {SealedAudioClassificationBundle::pack("a", "bcd"), invalid},
      {raw('\0', "wavabc"), invalid},
      {raw('\x09', "wavwavwava"), invalid},
      {raw('\x03', "wa"), invalid},
      {"TVACL002" + std::string("\x03wava"), invalid},
      {"TVACL001", invalid},
      {std::string("TVACL001\x03", 9), invalid},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    const fs::path directory = freshDirectory();
    EXPECT_EQ(failureOf([&] { SealedAudioClassificationBundle::unpack(write(bytes), "task-1", directory); }), expected);
    // One comparison serves both outcomes, since the directory starts empty: a passing row must
    // leave a file in it and a refused row must not.
    EXPECT_EQ(fs::is_empty(directory), expected != kPassed) << "no file is left behind on failure";
  }
  // The extension keeps its case in both the request and the file name. A size of 3 shows that the
  // copy holds "abc" alone, without the magic, the length byte or the extension.
  const auto unpacked =
      SealedAudioClassificationBundle::unpack(write(SealedAudioClassificationBundle::pack("WAV", "abc")), "task-1", freshDirectory());
  EXPECT_EQ(unpacked.request, (XPCAudioClassificationRequest{"task-1", "WAV"}));
  EXPECT_EQ(unpacked.file.filename().string().rfind("tv-sealed-audio-classify-", 0), 0u);
  EXPECT_EQ(unpacked.file.extension(), ".WAV");
  EXPECT_EQ(fs::file_size(unpacked.file), 3u);
  // The bundle itself is good; the dot in the task ID is what fails, because unpack validates the
  // whole plain request and not just what it read from the file.
  EXPECT_EQ(failureOf([&] {
              SealedAudioClassificationBundle::unpack(write(SealedAudioClassificationBundle::pack("wav", "a")),
                                                      "task.1", freshDirectory());
            }),
            invalid);
  // The link points to a bundle that would pass if opened directly, so the refusal comes from the
  // path being a symbolic link.
  const fs::path link = dir_ / "link";
  fs::create_symlink(write(SealedAudioClassificationBundle::pack("wav", "a")), link);
  EXPECT_EQ(failureOf([&] { SealedAudioClassificationBundle::unpack(link, "task-1", freshDirectory()); }), invalid);
}

TEST_F(SealedAudioProcessingTest, DSPBundleTable) {
  const Failure invalid{"SealedXPCAudioDSPContractError", 2};
  auto bundle = [](const std::string& header, const std::string& audio) {
    return testing::onePayloadBundle("TVADSP01", header, audio);
  };
  // The length is pasted in as raw JSON text, so a row can give a float, a boolean or a quoted
  // string as well as an integer.
  auto normalizeHeader = [](const std::string& bytes, const std::string& options) {
    return R"({"audio_bytes":)" + bytes + R"(,"options":)" + options + "}";
  };
  // Valid options shared by the rows that test something else, so that the options are not what
  // fails there.
  const std::string normal = R"({"target_lufs":-16,"true_peak_db":-1})";
  struct Row {
    const char* name;
    std::string workload;
    std::string bytes;
    Failure expected;
  };
  // Payloads are chosen so that a lenient reading would pass. Length 1.5 comes with one byte,
  // which would fit if it were cut to 1, and true comes with one byte, which would fit if it
  // counted as 1. Length 0 comes with no audio, so only the minimum of one byte refuses it. By
  // contrast 4.0 is a whole number and counts as 4. Targets -36 and -8 pass while -7 fails, and
  // strengths 0.1 and 3.0 pass while 0.05 and 3.5 fail.
  const Row rows[] = {
      {"normalize", "audio_normalize", bundle(normalizeHeader("4", normal), "abcd"), kPassed},
      {"whole float length", "audio_normalize", bundle(normalizeHeader("4.0", normal), "abcd"), kPassed},
      {"fractional length", "audio_normalize", bundle(normalizeHeader("1.5", normal), "a"), invalid},
      {"string length", "audio_normalize", bundle(normalizeHeader("\"4\"", normal), "abcd"), invalid},
      {"boolean length", "audio_normalize", bundle(normalizeHeader("true", normal), "a"), invalid},
      {"zero length", "audio_normalize", bundle(normalizeHeader("0", normal), ""), invalid},
      {"length over 512 MiB", "audio_normalize", bundle(normalizeHeader("536870913", normal), "a"), invalid},
      {"one byte extra", "audio_normalize", bundle(normalizeHeader("4", normal), "abcde"), invalid},
      {"one byte short", "audio_normalize", bundle(normalizeHeader("4", normal), "abc"), invalid},
      {"extra option", "audio_normalize",
       bundle(normalizeHeader("4", R"({"target_lufs":-16,"true_peak_db":-1,"strength":1})"), "abcd"), invalid},
      {"missing peak", "audio_normalize", bundle(normalizeHeader("4", R"({"target_lufs":-16})"), "abcd"), invalid},
      {"target -7", "audio_normalize",
       bundle(normalizeHeader("4", R"({"target_lufs":-7,"true_peak_db":-1})"), "abcd"), invalid},
      {"target -36", "audio_normalize",
       bundle(normalizeHeader("4", R"({"target_lufs":-36,"true_peak_db":-6})"), "abcd"), kPassed},
      {"target -8", "audio_normalize",
       bundle(normalizeHeader("4", R"({"target_lufs":-8,"true_peak_db":0})"), "abcd"), kPassed},
      {"options not an object", "audio_normalize", bundle(normalizeHeader("4", "[]"), "abcd"), invalid},
      {"extra header key", "audio_normalize",
       bundle(R"({"audio_bytes":4,"options":{"strength":1},"x":1})", "abcd"), invalid},
      {"denoise", "accelerate_denoise", bundle(normalizeHeader("4", R"({"strength":0.1})"), "abcd"), kPassed},
      {"denoise 3.0", "accelerate_denoise", bundle(normalizeHeader("4", R"({"strength":3.0})"), "abcd"), kPassed},
      {"denoise 0.05", "accelerate_denoise", bundle(normalizeHeader("4", R"({"strength":0.05})"), "abcd"), invalid},
      {"denoise 3.5", "accelerate_denoise", bundle(normalizeHeader("4", R"({"strength":3.5})"), "abcd"), invalid},
      {"denoise given normalize options", "accelerate_denoise", bundle(normalizeHeader("4", normal), "abcd"), invalid},
      {"strength a string", "accelerate_denoise", bundle(normalizeHeader("4", R"({"strength":"1"})"), "abcd"), invalid},
      {"other workload", "audio_classify", bundle(normalizeHeader("4", normal), "abcd"),
       Failure("SealedXPCAudioDSPContractError", 1)},
      {"other magic", "audio_normalize", testing::onePayloadBundle("TVADSP02", normalizeHeader("4", normal), "abcd"),
       invalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path directory = freshDirectory();
    EXPECT_EQ(failureOf([&] { SealedAudioDSPBundle::unpack(write(row.bytes), "task-1", row.workload, directory); }),
              row.expected);
    // Holds for the foreign workload too, which is refused before anything is copied.
    EXPECT_EQ(fs::is_empty(directory), row.expected != kPassed);
  }
  const auto decoded = SealedAudioDSPBundle::unpack(write(bundle(normalizeHeader("4", normal), "abcd")), "task-1",
                                                    "audio_normalize", freshDirectory());
  EXPECT_EQ(std::get<XPCAudioNormalizeRequest>(decoded.operation), (XPCAudioNormalizeRequest{"task-1", -16, -1}));
  // The hyphen after the prefix belongs to the generated name, not to kFilePrefix.
  EXPECT_EQ(decoded.audio.filename().string().rfind("tv-sealed-audio-input-", 0), 0u);
  EXPECT_EQ(decoded.audio.extension(), ".audio");
}

TEST_F(SealedAudioProcessingTest, ManifestRulesAndRoundTrip) {
  const std::string plaintext = testing::onePayloadBundle("TVADSP01", R"({"audio_bytes":3,"options":{"strength":1}})", "pcm");
  // The edit puts the output maximum exactly on the audio processing cap, so the unedited manifest
  // tests the limit itself and one byte more must fail.
  const Sealed s = seal("task-1", "accelerate_denoise", plaintext, 4'194'304, [](SealedExecutionManifest& m) {
    m.output = {SealedArtifactDescriptor::kAlgorithm, 536'875'008, 4'194'304};
  });
  // The manifest below is taken from the decoded request, so a loss in encode or decode would show
  // up in verify.
  const auto request = SealedXPCAudioDSPRequest::decode(SealedXPCAudioDSPRequest{s.signedManifest, "", ""}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Edits a copy, so each expectation starts from the verified manifest and no edit carries over
  // to the next.
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit, const sealed::ManifestRules& rules) {
    SealedExecutionManifest copy = m;
    edit(copy);
    return sealed::manifestFits(copy, rules, std::nullopt);
  };
  EXPECT_TRUE(fits([](auto&) {}, SealedAudioDSPBundle::kManifest));
  EXPECT_TRUE(fits([](auto& c) { c.workloadID = "audio_normalize"; }, SealedAudioDSPBundle::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.output.maximumCiphertextBytes = 536'875'009; }, SealedAudioDSPBundle::kManifest));
  // One byte over the input cap of 537,001,984.
  EXPECT_FALSE(fits([](auto& c) { c.input.ciphertextBytes = 537'001'985; }, SealedAudioDSPBundle::kManifest));
  EXPECT_FALSE(fits([](auto& c) { c.workloadID = "audio_classify"; }, SealedAudioDSPBundle::kManifest));
  // The workload is right for these rules, but the copy still has the audio processing output
  // maximum of 536,875,008.
  EXPECT_FALSE(fits([](auto& c) { c.workloadID = "audio_classify"; }, SealedAudioClassificationBundle::kManifest))
      << "output maximum over 256 KiB + 128";
  // Differs from the check above only in the output maximum, now at the cap of 262,272 (262,144 +
  // 128), which shows that the maximum was the reason for that refusal.
  EXPECT_TRUE(fits([](auto& c) { c.workloadID = "audio_classify"; c.output.maximumCiphertextBytes = 262'272; },
                   SealedAudioClassificationBundle::kManifest));

  // Task and workload come from the verified manifest; the bundle carries neither.
  const auto decoded = SealedAudioDSPBundle::unpack(decryptFile(m, s.ciphertext, dir_.path()), m.taskID, m.workloadID,
                                                    freshDirectory());
  EXPECT_EQ(std::get<XPCAudioDenoiseRequest>(decoded.operation).strength, 1.0);
  // Getting "pcm" back shows that the unpacked file holds only the payload, with the container's
  // header gone.
  EXPECT_EQ(sealFileAndOpen(m, decoded.audio, dir_.path()), "pcm");
  // The input descriptor is reused for the output field, as the check is only that toJson and
  // fromJson preserve the response. The engine name is the workload ID followed by a colon and a
  // suffix.
  const SealedXPCAudioDSPResponse response{m.taskID, m.input, 0.5, sealed::engineID(m.workloadID, true), 3.5};
  EXPECT_EQ(response.engineUsed, "accelerate_denoise:sealed_xpc_file_v1");
  EXPECT_EQ(SealedXPCAudioDSPResponse::fromJson(response.toJson()), response);
}

}  // namespace sealed_audio_processing_contract_test
}  // namespace tolvane
