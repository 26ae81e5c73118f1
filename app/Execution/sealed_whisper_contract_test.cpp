/*
 * Exercises both Whisper bundle kinds from raw bytes to plain request, along with the request size
 * cap and the manifest rules. One table runs against both kinds, with lambdas hiding their
 * different types, and checks after each case how many files the unpack left. The last test
 * follows a whole job in order: seal, decode the request, verify the manifest, check its rules,
 * decrypt, unpack, then seal the result and open it again.
 */
#include "app/Execution/sealed_whisper_contract.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_test_support.h"
#include "platform/json/base64.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_whisper_contract_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
// Has to be a model the plain Whisper request supports, since the manifest rules ask that same
// check.
constexpr const char* kWhisperModel = "whisper-large-v3-turbo";

using testing::failureOf;

using testing::onePayloadBundle;

class SealedWhisperTest : public testing::SealedJobFixture {
 protected:
  // Counts every directory entry, whatever its name, so a leftover under an unexpected name is
  // noticed too.
  static std::size_t filesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

// Both kinds share the table; the subtitle header adds "format".
TEST_F(SealedWhisperTest, BundleTableOfBothKinds) {
  // One row per bundle kind. `extraHeader` is a JSON fragment with its own leading comma, and an
  // empty one marks the kind without a format.
  struct Kind {
    const char* domain;
    std::string_view magic;
    const char* extraHeader;
    std::function<void(const fs::path&, const std::string&, const fs::path&)> unpack;
  };
  const Kind kinds[] = {
      {"SealedXPCWhisperError", SealedWhisperBundle::kMagic, "",
       [](const fs::path& p, const std::string& task, const fs::path& d) {
         SealedWhisperBundle::unpack(p, task, kWhisperModel, "model-manifest", d);
       }},
      {"SealedXPCWhisperSubtitleError", SealedWhisperSubtitleBundle::kMagic, R"(,"format":"srt")",
       [](const fs::path& p, const std::string& task, const fs::path& d) {
         SealedWhisperSubtitleBundle::unpack(p, task, kWhisperModel, "model-manifest", d);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.domain);
    // `audioBytes` is pasted in as raw JSON and not as a number, which lets cases pass a quoted
    // "4" or 3.5.
    auto header = [&](const std::string& audioBytes, const std::string& model = kWhisperModel,
                      const std::string& extension = "mp3") {
      return R"({"audio_bytes":)" + audioBytes + R"(,"model_id":")" + model + R"(","file_extension":")" + extension +
             "\"" + kind.extraHeader + "}";
    };
    const Failure invalid{kind.domain, 2};
    std::string header1024 = header("4");
    // Pads with spaces after the opening brace. JSON ignores them there, so only the length
    // changes, to exactly 1,024 bytes, and one more space then crosses the limit.
    header1024.insert(1, std::string(1'024 - header1024.size(), ' '));
    std::string header1025 = header1024;
    header1025.insert(1, " ");
    std::string subtitleFormat = header("4");
    // Only the subtitle header contains "srt". Without the guard, find would return npos for the
    // other kind and replace would throw.
    if (*kind.extraHeader) subtitleFormat.replace(subtitleFormat.find("srt"), 3, "SRT");
    const std::pair<const char*, std::pair<std::string, Failure>> cases[] = {
        {"valid", {onePayloadBundle(kind.magic, header("4"), "abcd"), kPassed}},
        {"header of 1,024 bytes", {onePayloadBundle(kind.magic, header1024, "abcd"), kPassed}},
        {"header of 1,025 bytes", {onePayloadBundle(kind.magic, header1025, "abcd"), invalid}},
        {"magic and length only", {onePayloadBundle(kind.magic, "", ""), invalid}},
        {"one byte after the audio", {onePayloadBundle(kind.magic, header("4"), "abcde"), invalid}},
        {"one byte missing", {onePayloadBundle(kind.magic, header("4"), "abc"), invalid}},
        {"other kind's magic", {onePayloadBundle(kind.magic == "TVWSP001" ? "TVWSS001" : "TVWSP001", header("4"), "abcd"), invalid}},
        {"audio_bytes 0", {onePayloadBundle(kind.magic, header("0"), ""), invalid}},
        {"audio_bytes a string", {onePayloadBundle(kind.magic, header("\"4\""), "abcd"), invalid}},
        {"audio_bytes fractional", {onePayloadBundle(kind.magic, header("3.5"), "abcd"), invalid}},
        {"model differs in case", {onePayloadBundle(kind.magic, header("4", "Whisper-large-v3-turbo"), "abcd"), invalid}},
        {"upper-case extension", {onePayloadBundle(kind.magic, header("4", kWhisperModel, "MP3"), "abcd"), kPassed}},
        {"unsupported extension", {onePayloadBundle(kind.magic, header("4", kWhisperModel, "ogg"), "abcd"), invalid}},
        {"extra key", {onePayloadBundle(kind.magic, header("4").insert(1, R"("x":1,)"), "abcd"), invalid}},
    };
    for (const auto& [name, c] : cases) {
      SCOPED_TRACE(name);
      // A new directory for each case, so the count below covers this one unpack and nothing from
      // earlier cases.
      const fs::path directory = freshDirectory();
      EXPECT_EQ(failureOf([&] { kind.unpack(write(c.first), "task-1", directory); }), c.second);
      EXPECT_EQ(filesIn(directory), c.second == kPassed ? 1u : 0u) << "no file is left behind on failure";
    }
    // Format is matched by case, unlike the file extension, where the table accepts "MP3".
    if (*kind.extraHeader) {
      EXPECT_EQ(failureOf([&] { kind.unpack(write(onePayloadBundle(kind.magic, subtitleFormat, "abcd")), "task-1", freshDirectory()); }),
                invalid);
    }
    // The bundle is valid, so the refusal comes from the dot in the task id.
    EXPECT_EQ(failureOf([&] { kind.unpack(write(onePayloadBundle(kind.magic, header("4"), "abcd")), "task.1", freshDirectory()); }), invalid);
    // The counter makes the name unique. Both kinds run in one test, and creating a second link
    // under the same name would fail.
    const fs::path link = dir_ / ("link-" + std::to_string(directories_++));
    fs::create_symlink(write(onePayloadBundle(kind.magic, header("4"), "abcd")), link);
    // The link points to a valid bundle and is refused all the same: the plaintext path itself
    // must not be a symbolic link.
    EXPECT_EQ(failureOf([&] { kind.unpack(link, "task-1", freshDirectory()); }), invalid);
  }
}

TEST_F(SealedWhisperTest, UnpackBuildsThePlainRequestAndAPrivateAudioFile) {
  const auto header = R"({"audio_bytes":4,"model_id":"whisper-large-v3-turbo","file_extension":"MP3","format":"vtt"})";
  const auto unpacked = SealedWhisperSubtitleBundle::unpack(write(onePayloadBundle("TVWSS001", header, "abcd")), "task-1", kWhisperModel,
                                                            "model-manifest", dir_.path());
  EXPECT_EQ(unpacked.request.taskID, "task-1");
  EXPECT_EQ(unpacked.request.signedManifestJSON, "model-manifest");
  EXPECT_EQ(unpacked.request.format, "vtt");
  EXPECT_FALSE(unpacked.request.residentIdleSeconds);
  EXPECT_EQ(unpacked.file.filename().string().rfind("tv-sealed-whisper-subtitle-", 0), 0u);
  // The extension keeps the header's spelling, so "MP3" is not lowered in the file name.
  EXPECT_EQ(unpacked.file.extension(), ".MP3");
  struct stat st {};
  ASSERT_EQ(::stat(unpacked.file.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for anyone else, as the file holds decrypted audio.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4);
}

TEST_F(SealedWhisperTest, RequestCapAndManifestRules) {
  // Both sizes count bytes before base64, so the request itself comes out about a third larger.
  auto request = [](std::size_t manifest, std::size_t model) {
    json::Json j;
    j["signed_manifest_json"] = json::base64Encode(crypto::asBytes(std::string(manifest, 'm')));
    j["signed_model_manifest_json"] = json::base64Encode(crypto::asBytes(std::string(model, 'm')));
    return json::dump(j);
  };
  const Failure malformed{"SealedXPCWhisperError", 0};
  // 65,536 bytes encode to 87,384 characters and 1,500,000 to 2,000,000. Together that is
  // 2,087,384, which leaves room for the keys under the cap.
  EXPECT_EQ(failureOf([&] { SealedXPCWhisperRequest::decode(request(65'536, 1'500'000)); }), kPassed);
  // Within its own cap, but its base64 form takes the request past 2,170,880 bytes.
  EXPECT_EQ(failureOf([&] { SealedXPCWhisperRequest::decode(request(1, 1'700'000)); }), malformed);

  // The output limit is set to the largest value the rules accept, so the unedited manifest also
  // tests the boundary.
  const Sealed s = seal("task-1", "whisper_ane", "x", 4'194'304, [](SealedExecutionManifest& m) {
    m.modelID = kWhisperModel;
    m.output = {SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304};
  });
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit, const sealed::ManifestRules& rules) {
    SealedExecutionManifest m = s.manifest;
    edit(m);
    return sealed::manifestFits(m, rules, std::nullopt);
  };
  EXPECT_TRUE(fits([](auto&) {}, SealedWhisperBundle::kManifest));
  EXPECT_FALSE(fits([](auto&) {}, SealedWhisperSubtitleBundle::kManifest)) << "other workload";
  // One byte over the accepted limit of 4,194,320.
  EXPECT_FALSE(fits([](auto& m) { m.output.maximumCiphertextBytes = 4'194'321; }, SealedWhisperBundle::kManifest));
  EXPECT_FALSE(fits([](auto& m) { m.modelID = "whisper-tiny"; }, SealedWhisperBundle::kManifest));
  // The input's chunk size is checked too: 65,536 is refused, whereas the 4,194,304 it was sealed
  // with passes.
  EXPECT_FALSE(fits([](auto& m) { m.input.chunkBytes = 65'536; }, SealedWhisperBundle::kManifest));
  // The plain request refuses a '.' in the task id: refused before any unwrap.
  EXPECT_FALSE(fits([](auto& m) { m.taskID = "task.1"; }, SealedWhisperBundle::kManifest));
}

TEST_F(SealedWhisperTest, RoundTripThroughTheSealer) {
  // `audioBytes` has to equal the length of "audio", or unpack refuses the bundle. No format is
  // set, as the transcription header does not write one.
  const sealed::AudioHeader header{.audioBytes = 5, .modelID = kWhisperModel, .fileExtension = "wav"};
  const Sealed s = seal("task-1", "whisper_ane", onePayloadBundle("TVWSP001", sealedWhisperHeader(header, false), "audio"), 4'194'304,
                        [](SealedExecutionManifest& m) {
                          m.modelID = kWhisperModel;
                          m.output = {SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304};
                        });
  const auto request =
      SealedXPCWhisperRequest::decode(SealedXPCWhisperRequest{s.signedManifest, "model-manifest", ""}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  // Raises on a mismatch where manifestFits returns false, and runs before decryption so that an
  // unfit job goes no further.
  sealed::requireManifest<SealedXPCWhisperError>(m, SealedWhisperBundle::kManifest, std::nullopt);
  const fs::path plaintext = decryptFile(m, s.ciphertext, dir_.path());
  // The task and model ids are taken from the verified manifest, so the header's model is held
  // against a signed value.
  const auto unpacked =
      SealedWhisperBundle::unpack(plaintext, m.taskID, *m.modelID, request.signedModelManifestJSON, freshDirectory());
  EXPECT_EQ(unpacked.request.fileExtension, "wav");
  std::ifstream audio(unpacked.file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(audio), {}), "audio");

  // The error passed last is the one meant for a result that cannot be accepted. Transcription has
  // no outputTooLarge, so malformedResponse is used.
  const fs::path result = sealed::writePrivateResultFile(R"({"text":"hello"})", 4'194'304, dir_.path(),
                                                         "tv-sealed-result", SealedXPCWhisperError::malformedResponse);
  EXPECT_EQ(sealFileAndOpen(m, result, dir_.path()), R"({"text":"hello"})");
  SealedXPCWhisperResponse response{m.taskID, *m.modelID, m.input, 2.0, sealed::engineID("whisper_ane", true), 12.5};
  // Equality after the trip through JSON shows that no member is missing from the shared mapping.
  EXPECT_EQ(SealedXPCWhisperResponse::fromJson(response.toJson()), response);
}

}  // namespace sealed_whisper_contract_test
}  // namespace tolvane
