/*
 * Tests the composition bundles in both directions and then a whole sealed job. Small helpers
 * splice JSON headers together from text, so a row can hold values that a typed builder could not
 * express. The tables compare the failure and also look at the disk, since a refused bundle must
 * leave no files. The last test joins the pieces: seal, verify, decrypt, unpack, pack and open.
 */
#include "app/Execution/sealed_media_composition_contract.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_contract_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_media_composition_contract_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
using testing::failureOf;
// The numbers are positions in the error enum counted from 0: 2 is invalidInput, 3 invalidOutput,
// and the 4 used further down is inputTooLarge.
const Failure kComposeInvalidInput{"SealedXPCAVComposeContractError", 2};
const Failure kComposeInvalidOutput{"SealedXPCAVComposeContractError", 3};

// Header and payloads are given separately and are not compared here, which lets a test declare
// sizes that the payloads do not have.
std::string composeBundle(const std::string& header, std::initializer_list<std::string> clips) {
  std::vector<std::string_view> parts(clips.begin(), clips.end());
  return sealed::packInputBundle("TVAVC001", header, parts);
}
// The size and the times go in unquoted, so a row can write 3.0, true or additional keys; only the
// extension is put in quotes.
std::string clip(const std::string& bytes, const std::string& extension = "mp4", const std::string& times = R"("start_seconds":0)") {
  return R"({"video_bytes":)" + bytes + R"(,"file_extension":")" + extension + R"(",)" + times + "}";
}
// The mute value is also inserted as it stands, so a string has to bring its own quotes.
std::string composeHeader(const std::string& clips, const std::string& preset = "high", const std::string& mute = "false") {
  return R"({"clips":[)" + clips + R"(],"preset":")" + preset + R"(","mute":)" + mute + "}";
}

class SealedMediaCompositionTest : public testing::SealedJobFixture {};

TEST(SealedMediaCompositionRequestTest, KeySetAndCap) {
  testing::expectRequestKeySetsAndCaps(
      {"SealedXPCAVComposeContractError", [](auto d) { SealedXPCAVComposeRequest::decode(d); }, false});
}

TEST_F(SealedMediaCompositionTest, InputBundleTable) {
  struct Row {
    const char* name;
    std::string bytes;
    Failure expected;
  };
  // Nine clips of one byte, matched by a payload of nine bytes, so the number of clips is the only
  // thing wrong with that row.
  auto nine = [] {
    std::string s;
    for (int i = 0; i < 9; ++i) s += (i ? "," : "") + clip("1");
    return s;
  };
  // A whole number written as 3.0 is accepted as a size, while 1.5, 0 and true are not. The huge
  // sizes are only declared, with a one-byte payload behind them. The row over 4 GiB still gets
  // code 4 because the sum is checked before the payloads are. A start of 1,800 passes without an
  // end, but an end equal to the start is refused.
  const Row rows[] = {
      {"two clips", composeBundle(composeHeader(clip("3") + "," + clip("2", "m4v")), {"abc", "de"}), kPassed},
      {"3.0 bytes", composeBundle(composeHeader(clip("3.0")), {"abc"}), kPassed},
      {"one byte more", composeBundle(composeHeader(clip("3")), {"abcd"}), kComposeInvalidInput},
      {"one byte less", composeBundle(composeHeader(clip("3")), {"ab"}), kComposeInvalidInput},
      {"fourth key", composeBundle(R"({"clips":[)" + clip("1") + R"(],"preset":"high","mute":false,"x":1})", {"a"}),
       kComposeInvalidInput},
      {"no mute", composeBundle(R"({"clips":[)" + clip("1") + R"(],"preset":"high"})", {"a"}), kComposeInvalidInput},
      {"mute a string", composeBundle(composeHeader(clip("1"), "high", "\"true\""), {"a"}), kComposeInvalidInput},
      {"upper-case MP4", composeBundle(composeHeader(clip("1", "MP4")), {"a"}), kComposeInvalidInput},
      {"bytes 1.5", composeBundle(composeHeader(clip("1.5")), {"a"}), kComposeInvalidInput},
      {"bytes 0", composeBundle(composeHeader(clip("0")), {}), kComposeInvalidInput},
      {"bytes true", composeBundle(composeHeader(clip("true")), {"a"}), kComposeInvalidInput},
      {"bytes 2 GiB + 1", composeBundle(composeHeader(clip("2147483649")), {"a"}), kComposeInvalidInput},
      {"over 4 GiB in sum",
       composeBundle(composeHeader(clip("2147483648") + "," + clip("2147483648") + "," + clip("1")), {"a"}),
       Failure("SealedXPCAVComposeContractError", 4)},
      {"start 1,800 without end", composeBundle(composeHeader(clip("1", "mp4", R"("start_seconds":1800)")), {"a"}),
       kPassed},
      {"end equal to start",
       composeBundle(composeHeader(clip("1", "mp4", R"("start_seconds":5,"end_seconds":5)")), {"a"}),
       kComposeInvalidInput},
      {"negative start", composeBundle(composeHeader(clip("1", "mp4", R"("start_seconds":-1)")), {"a"}),
       kComposeInvalidInput},
      {"end a string", composeBundle(composeHeader(clip("1", "mp4", R"("start_seconds":0,"end_seconds":"9")")), {"a"}),
       kComposeInvalidInput},
      {"unknown clip key", composeBundle(composeHeader(clip("1", "mp4", R"("start_seconds":0,"speed":2)")), {"a"}),
       kComposeInvalidInput},
      {"nine clips", composeBundle(composeHeader(nine()), {"aaaaaaaaa"}), kComposeInvalidInput},
      {"no clips", composeBundle(composeHeader(""), {}), kComposeInvalidInput},
      {"unknown preset", composeBundle(composeHeader(clip("1"), "low"), {"a"}), kComposeInvalidInput},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path where = freshDirectory();
    EXPECT_EQ(failureOf([&] { SealedAVComposeInputBundle::unpack(write(row.bytes), "task-1", where); }), row.expected);
    // Success leaves the private directory under the root, and a refusal leaves the root empty.
    // The comparison covers both outcomes in one line.
    EXPECT_EQ(fs::is_empty(where), row.expected != kPassed);
  }
  // The table only looks at success or failure, so this bundle checks the decoded values, using
  // the other preset, mute on and one clip with an end.
  const auto decoded = SealedAVComposeInputBundle::unpack(
      write(composeBundle(composeHeader(clip("3", "mov", R"("start_seconds":1,"end_seconds":2.5)") + "," + clip("2", "m4v"),
                                        "passthrough", "true"),
                          {"abc", "de"})),
      "task-1", freshDirectory());
  EXPECT_EQ(decoded.request.preset, "passthrough");
  EXPECT_TRUE(decoded.request.mute);
  ASSERT_EQ(decoded.request.clips.size(), 2u);
  EXPECT_EQ(decoded.request.clips[0], (XPCAVComposeRequest::Clip{1, 2.5}));
  // The files are numbered from 0 in clip order, and each keeps the extension declared for it.
  EXPECT_EQ(decoded.clips.at(1), decoded.cleanup / "clip-1.m4v");
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the rest of the name open.
  EXPECT_EQ(decoded.cleanup.filename().string().rfind("tv-sealed-av-compose-", 0), 0u);
  EXPECT_EQ(fs::file_size(decoded.clips[0]), 3u);
  // The bundle itself is valid, so the refusal comes from the colon in the task id.
  EXPECT_EQ(failureOf([&] {
              SealedAVComposeInputBundle::unpack(write(composeBundle(composeHeader(clip("1")), {"a"})), "task:1", freshDirectory());
            }),
            kComposeInvalidInput);
}

TEST_F(SealedMediaCompositionTest, OutputBundleTable) {
  const fs::path video = write("0123456789");
  // The 10 output bytes match the ten characters written to the video file, and 90 seconds give
  // the 1.5 minutes expected below.
  const SealedAVComposeOutputBundle::Result good{2, "passthrough", 10, 90, 1920, 1080};
  // Edits are made before the document is built, so derived fields follow them. Changing the
  // preset to "high" also changes the content type, which is why that row passes.
  auto document = [&](auto edit) {
    SealedAVComposeOutputBundle::Result r = good;
    edit(r);
    return SealedAVComposeOutputBundle::resultDocument(r);
  };
  const std::string valid = SealedAVComposeOutputBundle::resultDocument(good);
  EXPECT_EQ(valid,
            R"({"clip_count":2,"content_type":"video/quicktime","engine":"avfoundation:xpc_v1","height":1080,)"
            R"("object":"av.compose.result","op":"concat","output_bytes":10,"output_duration_seconds":90.0,)"
            R"("preset":"passthrough","usage":{"minutes":1.5},"width":1920})");
  // A mismatch between a field and the one it is derived from cannot be made through
  // resultDocument, so these two documents are altered as text.
  std::string wrongType = valid;
  // 15 is the length of "video/quicktime".
  wrongType.replace(wrongType.find("video/quicktime"), 15, "video/mp4");
  std::string wrongMinutes = valid;
  // The search includes the closing brace to find the right number, but only the three characters
  // of 1.5 are replaced, so the JSON stays well formed.
  wrongMinutes.replace(wrongMinutes.find("1.5}"), 3, "1.500001");
  const std::pair<const char*, std::pair<std::string, Failure>> cases[] = {
      {"valid", {valid, kPassed}},
      {"mp4 type for passthrough", {wrongType, kComposeInvalidOutput}},
      {"minutes off", {wrongMinutes, kComposeInvalidOutput}},
      {"bytes off by one", {document([](auto& r) { r.outputBytes = 11; }), kComposeInvalidOutput}},
      {"width 65,536", {document([](auto& r) { r.width = 65'536; }), kComposeInvalidOutput}},
      {"width 65,535", {document([](auto& r) { r.width = 65'535; }), kPassed}},
      {"nine clips", {document([](auto& r) { r.clipCount = 9; }), kComposeInvalidOutput}},
      {"high preset", {document([](auto& r) { r.preset = "high"; }), kPassed}},
      {"empty", {"", kComposeInvalidOutput}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    // Every row gets a new path, so a file left by an earlier row cannot affect the check that
    // follows.
    const fs::path destination = dir_ / ("out-" + std::to_string(directories_++));
    EXPECT_EQ(failureOf([&] { SealedAVComposeOutputBundle::pack(c.first, video, destination); }), c.second);
    // A refused document must not leave a file at the destination.
    EXPECT_EQ(fs::exists(destination), c.second == kPassed);
  }
  // The document and the video agree on 0 bytes here, so it is the empty video itself that is
  // refused and not a difference in size.
  EXPECT_EQ(failureOf([&] {
              SealedAVComposeOutputBundle::pack(document([](auto& r) { r.outputBytes = 0; }), write(""), dir_ / "empty");
            }),
            kComposeInvalidOutput);
}

TEST_F(SealedMediaCompositionTest, ManifestRulesAndRoundTrip) {
  const Sealed s = seal("task-1", "av_compose", composeBundle(composeHeader(clip("4")), {"clip"}), 4'194'304,
                        [](SealedExecutionManifest& m) {
                          // The maximum equals the cap in kManifest, so the unedited manifest just
                          // fits and one byte more, tried below, does not.
                          m.output = {SealedArtifactDescriptor::kAlgorithm, 4'295'098'368, 4'194'304};
                        });
  // The request carries no ciphertext of its own; the sealed input is decrypted by way of a file
  // further down.
  const auto request = SealedXPCAVComposeRequest::decode(SealedXPCAVComposeRequest{s.signedManifest, "", ""}.encode());
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  auto fits = [&](const std::function<void(SealedExecutionManifest&)>& edit) {
    SealedExecutionManifest copy = m;
    edit(copy);
    // No inline ciphertext exists whose size could be given, hence nullopt.
    return sealed::manifestFits(copy, SealedAVComposeInputBundle::kManifest, std::nullopt);
  };
  EXPECT_TRUE(fits([](auto&) {}));
  EXPECT_FALSE(fits([](auto& c) { c.output.maximumCiphertextBytes = 4'295'098'369; }));
  // This kind of job runs without a model, so naming one in the manifest is refused.
  EXPECT_FALSE(fits([](auto& c) { c.modelID = "m"; }));
  const auto decoded = SealedAVComposeInputBundle::unpack(decryptFile(m, s.ciphertext, dir_.path()), m.taskID, freshDirectory());
  const fs::path joined = write("joined");
  const fs::path bundle = dir_ / "bundle.bin";
  // The 6 is the length of "joined", which has to match for the packing below to succeed.
  const std::string document = SealedAVComposeOutputBundle::resultDocument({1, "high", 6, 3, 640, 480});
  SealedAVComposeOutputBundle::pack(document, joined, bundle);
  const std::string opened = sealFileAndOpen(m, bundle, dir_.path());
  // Opening the bundle gives back the document and the video as separate parts, both unchanged by
  // packing and sealing.
  const auto view = sealed::unpackOutputBundle(opened, "TVAVO001", SealedAVComposeOutputBundle::kResultMaxBytes);
  EXPECT_EQ(view.resultJSON, document);
  EXPECT_EQ(view.file, "joined");
  const SealedXPCAVComposeResponse response{m.taskID, m.input, 4.0, sealed::engineID("av_compose", true)};
  EXPECT_EQ(SealedXPCAVComposeResponse::fromJson(response.toJson()), response);
}

}  // namespace sealed_media_composition_contract_test
}  // namespace tolvane
