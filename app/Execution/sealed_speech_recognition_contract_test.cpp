/*
 * These tests pin down which JSON headers, requests and manifests each of the three sealed audio
 * kinds accepts. The header tables wrap a header and a few audio bytes into a bundle, unpack it
 * and compare the outcome with an error domain and code, where kPassed means nothing was raised.
 * Code 2 is invalidInput in all three enums and 0 is malformedRequest, so reordering the
 * enumerators breaks these tables. The last test takes one transcription job through the whole
 * path: seal, request, verify, decrypt, unpack, result file and response.
 */
#include "app/Execution/sealed_speech_recognition_contract.h"

#include <gtest/gtest.h>

#include "app/Execution/sealed_contract_test_support.h"
#include "platform/json/base64.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace sealed_speech_recognition_contract_test {

namespace fs = std::filesystem;
using testing::Failure;
using testing::kPassed;
constexpr const char* kParakeetModel = "parakeet-tdt-0.6b-v3";

using testing::failureOf;

using testing::onePayloadBundle;

// Each helper writes a fresh bundle, unpacks it into the fixture's directory and keeps only the
// failure. Tests that need the unpacked request call unpack themselves. The default audio "abcd"
// is four bytes long to agree with the "audio_bytes":4 in the headers.
class SealedSpeechRecognitionTest : public testing::SealedJobFixture {
 protected:
  Failure parakeet(const std::string& header, const std::string& audio = "abcd") {
    return failureOf([&] {
      SealedParakeetASRBundle::unpack(write(onePayloadBundle("TVPAS001", header, audio)), "task-1", kParakeetModel, "mm", dir_.path());
    });
  }
  Failure transcribe(const std::string& header, const std::string& audio = "abcd") {
    return failureOf(
        [&] { SealedSpeechTranscribeBundle::unpack(write(onePayloadBundle("TVSTT001", header, audio)), "task-1", dir_.path()); });
  }
};

TEST_F(SealedSpeechRecognitionTest, ParakeetHeaderTable) {
  const Failure invalid{"SealedXPCParakeetASRError", 2};
  const std::string base = R"({"audio_bytes":4,"model_id":"parakeet-tdt-0.6b-v3","file_extension":"wav")";
  // The base header is left without its closing brace so that each row can append a key. A
  // language that is absent passes, but an explicit null does not, and neither does the string
  // "english". The key set is closed: "locale_id", which the transcription header uses, is refused
  // here. The model must equal the expected ID, so v2 fails against v3.
  const std::pair<std::string, Failure> cases[] = {
      {base + "}", kPassed},
      {base + R"(,"language":"en-US"})", kPassed},
      {base + R"(,"language":null})", invalid},
      {base + R"(,"language":3})", invalid},
      {base + R"(,"language":"english"})", invalid},
      {base + R"(,"locale_id":"en"})", invalid},
      {R"({"audio_bytes":4,"model_id":"parakeet-tdt-0.6b-v2","file_extension":"wav"})", invalid},
      {R"({"audio_bytes":4,"model_id":"parakeet-tdt-0.6b-v3"})", invalid},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(parakeet(header), expected) << header;
  // The header promises four bytes and five follow, so the length must match exactly and trailing
  // bytes are not ignored.
  EXPECT_EQ(parakeet(base + "}", "abcde"), invalid);

  const auto unpacked = SealedParakeetASRBundle::unpack(write(onePayloadBundle("TVPAS001", base + R"(,"language":"en-US"})", "abcd")),
                                                        "task-1", kParakeetModel, "mm", dir_.path());
  EXPECT_EQ(unpacked.request.language, "en-US");
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. The rest of the name is left open.
  EXPECT_EQ(unpacked.file.filename().string().rfind("tv-sealed-parakeet-asr-", 0), 0u);
  // Without the key the optional stays empty; no default language is filled in.
  EXPECT_FALSE(SealedParakeetASRBundle::unpack(write(onePayloadBundle("TVPAS001", base + "}", "abcd")), "task-1", kParakeetModel, "mm",
                                               dir_.path())
                   .request.language);
}

TEST_F(SealedSpeechRecognitionTest, TranscribeHeaderTable) {
  const Failure invalid{"SealedXPCSpeechTranscribeError", 2};
  // Hyphens separate the parts of a locale, so "zh-Hant-TW" passes and "en_US" does not. The third
  // row is otherwise well formed and fails on "model_id", a key this kind does not have.
  const std::pair<std::string, Failure> cases[] = {
      {R"({"audio_bytes":4,"locale_id":"zh-Hant-TW","file_extension":"m4a"})", kPassed},
      {R"({"audio_bytes":4,"locale_id":"en_US","file_extension":"m4a"})", invalid},
      {R"({"audio_bytes":4,"locale_id":"en","file_extension":"m4a","model_id":"x"})", invalid},
      {R"({"audio_bytes":4,"locale_id":"en","file_extension":"ogg"})", invalid},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(transcribe(header), expected) << header;
}

TEST_F(SealedSpeechRecognitionTest, DiarizationHeaderTable) {
  const Failure invalid{"SealedXPCDiarizationError", 2};
  auto diarize = [&](const std::string& header) {
    return failureOf([&] {
      SealedDiarizationBundle::unpack(write(onePayloadBundle("TVDIAR01", header, "abcd")), "task-1", "mm", dir_.path());
    });
  };
  const std::string base = R"({"audio_bytes":4,"model_id":"pyannote_diarize","file_extension":"wav")";
  // The speaker count is accepted at 64 and refused at 65 and at 0. Null and the string "2" fail
  // too, so the key is either left out or holds an integer. The last row differs from the literal
  // only in its capital P, which shows that the model comparison is case sensitive.
  const std::pair<std::string, Failure> cases[] = {
      {base + "}", kPassed},
      {base + R"(,"number_of_speakers":64})", kPassed},
      {base + R"(,"number_of_speakers":65})", invalid},
      {base + R"(,"number_of_speakers":0})", invalid},
      {base + R"(,"number_of_speakers":null})", invalid},
      {base + R"(,"number_of_speakers":"2"})", invalid},
      {base + R"(,"language":"en"})", invalid},
      {R"({"audio_bytes":4,"model_id":"Pyannote_diarize","file_extension":"wav"})", invalid},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(diarize(header), expected) << header;
  const auto unpacked = SealedDiarizationBundle::unpack(
      write(onePayloadBundle("TVDIAR01", base + R"(,"number_of_speakers":2})", "abcd")), "task-1", "mm", dir_.path());
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(unpacked.request, (XPCDiarizationRequest{"task-1", "mm", "wav", 2}));
}

TEST_F(SealedSpeechRecognitionTest, RequestsAndManifestRules) {
  // The transcription request has one key and no whole-request cap.
  json::Json one;
  one["signed_manifest_json"] = json::base64Encode(crypto::asBytes(std::string("m")));
  // Three million leading spaces are valid JSON whitespace and exceed the 2,170,880 byte cap that
  // the other two request kinds set, so a cap added here by mistake would show.
  EXPECT_EQ(failureOf([&] { SealedXPCSpeechTranscribeRequest::decode(std::string(3'000'000, ' ') + json::dump(one)); }),
            kPassed);
  json::Json two = one;
  two["signed_model_manifest_json"] = one["signed_manifest_json"];
  // The model manifest key is refused as malformedRequest because the rules for this kind leave
  // modelManifest off. The same two keys decode as a Parakeet request just below.
  EXPECT_EQ(failureOf([&] { SealedXPCSpeechTranscribeRequest::decode(json::dump(two)); }),
            Failure("SealedXPCSpeechTranscribeError", 0));
  EXPECT_EQ(failureOf([&] { SealedXPCParakeetASRRequest::decode(json::dump(two)); }), kPassed);

  // The output maximum starts at 4,194,320, which Parakeet accepts; 4,194,432 is too much for it
  // but fits transcription. The steps below edit one shared manifest, so each check depends on the
  // edits before it, and the maximum is put back before the model ID is tried.
  SealedExecutionManifest m = seal("task-1", "parakeet_asr", "x", 4'194'304, [](SealedExecutionManifest& m) {
                                m.modelID = kParakeetModel;
                                m.output = {SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304};
                              }).manifest;
  // The last argument is the size of inline ciphertext. It is nullopt because these kinds carry
  // their audio in a file and not in the request.
  EXPECT_TRUE(sealed::manifestFits(m, SealedParakeetASRBundle::kManifest, std::nullopt));
  m.output.maximumCiphertextBytes = 4'194'432;
  EXPECT_FALSE(sealed::manifestFits(m, SealedParakeetASRBundle::kManifest, std::nullopt));
  m.output.maximumCiphertextBytes = 4'194'320;
  m.modelID = "whisper-large-v3-turbo";
  EXPECT_FALSE(sealed::manifestFits(m, SealedParakeetASRBundle::kManifest, std::nullopt));
  // Transcription has no model, so the ID is cleared before the workload is switched.
  m.modelID.reset();
  m.workloadID = "speech_transcribe";
  m.output.maximumCiphertextBytes = 4'194'432;
  EXPECT_TRUE(sealed::manifestFits(m, SealedSpeechTranscribeBundle::kManifest, std::nullopt));
}

TEST_F(SealedSpeechRecognitionTest, RoundTripThroughTheSealer) {
  // The byte count has to equal the length of the "pcm" payload sealed below, or unpacking would
  // refuse the bundle.
  const sealed::AudioHeader header{.audioBytes = 3, .fileExtension = "flac", .localeID = "de-DE"};
  const Sealed s = seal("task-1", "speech_transcribe",
                        onePayloadBundle("TVSTT001", SealedSpeechTranscribeBundle::header(header), "pcm"), 4'194'304,
                        [](SealedExecutionManifest& m) {
                          m.output = {SealedArtifactDescriptor::kAlgorithm, 4'194'432, 4'194'304};
                        });
  const auto request =
      SealedXPCSpeechTranscribeRequest::decode(SealedXPCSpeechTranscribeRequest{s.signedManifest, "", ""}.encode());
  // The manifest is read back from the decoded request and verified before its fields are used.
  // The rules, the decryption and the task ID below all work from this verified copy.
  const SealedExecutionManifest m = verify(request.signedManifestJSON);
  sealed::requireManifest<SealedXPCSpeechTranscribeError>(m, SealedSpeechTranscribeBundle::kManifest, std::nullopt);
  const auto unpacked =
      SealedSpeechTranscribeBundle::unpack(decryptFile(m, s.ciphertext, dir_.path()), m.taskID, dir_.path());
  EXPECT_EQ(unpacked.request, (XPCSpeechTranscribeRequest{"task-1", "de-DE", "flac"}));
  const fs::path result = sealed::writePrivateResultFile(R"({"text":"hallo"})", 4'194'304, dir_.path(),
                                                         "tv-sealed-result",
                                                         SealedXPCSpeechTranscribeError::malformedResponse);
  EXPECT_EQ(sealFileAndOpen(m, result, dir_.path()), R"({"text":"hallo"})");
  // The manifest's input descriptor serves as the output descriptor, since this check only needs
  // some descriptor that survives encoding and decoding.
  const SealedXPCSpeechTranscribeResponse response{m.taskID, m.input, 1.0, "speech_transcribe:sealed_xpc_file_v1", 3.0};
  EXPECT_EQ(SealedXPCSpeechTranscribeResponse::fromJson(response.toJson()), response);
}

}  // namespace sealed_speech_recognition_contract_test
}  // namespace tolvane
