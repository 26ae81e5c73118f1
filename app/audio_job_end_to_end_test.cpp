// The audio jobs from the coordinator's signed assignments to their
// "complete" frames, through the provider host, the runners and the real,
// sandboxed compute service (its "audio" job family module): loudness
// normalisation and denoising hand back AAC files that ffmpeg reads and
// measures here, and on-device speech transcription returns what PocketSphinx
// heard in a sentence espeak-ng spoke at test time. The inputs are made by the
// espeak-ng and sox commands; every check reads the results with ffmpeg or
// against the spoken text, not with the code under test.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/Execution/sealed_bundle.h"
#include "app/Execution/sealed_speech_recognition_contract.h"
#include "app/provider_host_test_support.h"
#include "app/sealed_job_test_support.h"
#include "compute-service/Audio/audio_test_support.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace audio_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace audiotest = audio::testing;

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AudioJobFixture : public ProviderHostFixture {
 protected:
  AudioJobFixture() : ProviderHostFixture("audio-e2e", ControlPlaneAccount{}) {}

  json::Json completed(const std::string& taskId) { return completedPayload(taskId); }
  // A sealed assignment of `workload` whose input bundle is `plaintext`, on
  // the sealed-file transport. The sealer is the one of the service's proven
  // executor key.
  SealedJob sealedAssignment(const TestSealer& sealer, const std::string& id, const std::string& workload,
                             const std::string& plaintext, std::int64_t outputMaximum) {
    return sealedJob(sealer, crypto::asBytes(plaintext),
                     {id, workload, outputMaximum, "sealed-" + id, std::nullopt, "sealed_file"}, coordinator_,
                     downloads_);
  }
  TestSealer provenSealer() {
    EXPECT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
    return TestSealer(crypto::P256PublicKey::fromX963(controlPlane_.provenExecutorKey().value()), "executor-key-1",
                      router_.signer());
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
};

class AudioProcessJobEndToEnd : public AudioJobFixture {};
class SpeechTranscribeJobEndToEnd : public AudioJobFixture {};

TEST_F(AudioProcessJobEndToEnd, NormalizeMeetsTheTargetAndDenoiseLowersTheNoise) {
  startOnAServingMachine({"audio_normalize", "accelerate_denoise"});

  // Normalize: a spoken sentence inline, to -20 LUFS under -1 dBTP, as ffmpeg's meter reads the result.
  audiotest::speak("Every recording reaches the same loudness after normalisation.", dir_ / "speech.wav");
  TaskAssignment normalize = durableAssignment("normalize-1", "audio_normalize", "marketplace_standard");
  normalize.inlineInputJSON =
      json::dump({{"audio_b64", json::base64Encode(fileBytes(dir_ / "speech.wav"))}, {"target_lufs", -20}});
  router_.sendSigned("assign", normalize.toJson());
  const json::Json one = completed("normalize-1");
  EXPECT_EQ(one["engine_used"], "audio_normalize");
  const json::Json oneResult = resultOf(one);
  EXPECT_EQ(oneResult["object"], "audio.normalize.result");
  EXPECT_EQ(oneResult["target_lufs"], -20.0);
  EXPECT_EQ(oneResult["format"], "audio/mp4");
  ASSERT_TRUE(oneResult.contains("audio_b64")) << oneResult.dump().substr(0, 500);
  const auto normalized = json::base64Decode(oneResult["audio_b64"].get<std::string>()).value();
  const fs::path normalizedFile = write("normalized.m4a", std::string(normalized.begin(), normalized.end()));
  EXPECT_NEAR(audiotest::loudnessByFFmpeg(normalizedFile), -20.0, 0.5);
  EXPECT_NEAR(oneResult["input_lufs"].get<double>(), audiotest::loudnessByFFmpeg(dir_ / "speech.wav"), 0.5);
  EXPECT_NEAR(one["metering"]["audio_seconds"].get<double>(), oneResult["duration_seconds"].get<double>(), 1e-9);

  // Denoise: a noisy recording made by sox (a second of noise, then a tone
  // over it), downloaded, the result uploaded to the result URL.
  const auto path = [&](const char* name) { return "'" + (dir_ / name).string() + "'"; };
  ASSERT_TRUE(audiotest::run("sox -n -r 44100 -c 1 -b 16 " + path("noise.wav") + " synth 3 whitenoise vol 0.02"));
  ASSERT_TRUE(audiotest::run("sox -n -r 44100 -c 1 -b 16 " + path("tone.wav") + " synth 2 sine 500 vol 0.25 pad 1 0"));
  ASSERT_TRUE(audiotest::run("sox -m -v 1 " + path("noise.wav") + " -v 1 " + path("tone.wav") + " " + path("noisy.wav")));
  downloads_.serve("noisy", DownloadArtifact{.body = fileBytes(dir_ / "noisy.wav")});
  TaskAssignment denoise = durableAssignment("denoise-1", "accelerate_denoise", "marketplace_standard");
  denoise.inputURI = coordinator_.baseUrl() + DownloadRoutes::path("noisy");
  denoise.inlineInputJSON = json::dump({{"strength", 2}});
  denoise.resultPutURL = ResultUploads::url(coordinator_, "denoise-1");
  router_.sendSigned("assign", denoise.toJson());
  const json::Json two = completed("denoise-1");
  EXPECT_EQ(two["engine_used"], "accelerate_denoise");
  const json::Json twoResult = resultOf(two);
  EXPECT_EQ(twoResult["object"], "denoise.result");
  EXPECT_EQ(twoResult["strength"], 2.0);
  EXPECT_EQ(twoResult["output_uri"], "bridge://result-denoise-1");
  const auto uploaded = uploads_.body("denoise-1");
  ASSERT_TRUE(uploaded);
  const fs::path denoisedFile = write("denoised.m4a", *uploaded);
  const std::vector<float> before = audiotest::decodedByFFmpeg(dir_ / "noisy.wav", 44'100);
  const std::vector<float> after = audiotest::decodedByFFmpeg(denoisedFile, 44'100);
  // Strength 2 lowers the gated bins by 24 dB; the noise stretch must fall by at least 12.
  EXPECT_LT(audiotest::rmsDb(after, 4'000, 40'000), audiotest::rmsDb(before, 4'000, 40'000) - 12.0);
  EXPECT_NEAR(audiotest::rmsDb(after, 60'000, 120'000), audiotest::rmsDb(before, 60'000, 120'000), 1.0);
}

// A sealed normalisation: the app moves only ciphertext; the task key opens
// an AAC file at the bundle's target loudness. The workload of the signed
// manifest decides the operation.
TEST_F(AudioProcessJobEndToEnd, ASealedJobComesBackAsCiphertextThatOpensToTheNormalizedAudio) {
  startOnAServingMachine({"audio_normalize"});
  const TestSealer sealer = provenSealer();
  audiotest::writeWav(dir_ / "tone.wav", audiotest::sine(3.0, 44'100, 440, -30), 44'100);
  const std::string audio = fileBytes(dir_ / "tone.wav");
  const std::string header =
      json::dump({{"audio_bytes", audio.size()}, {"options", {{"target_lufs", -18}, {"true_peak_db", -1}}}});
  const std::string_view payloads[] = {audio};
  const std::string plaintext = sealed::packInputBundle("TVADSP01", header, payloads);
  const std::string id = "sealed-normalize-1";
  const SealedJob job = sealedAssignment(sealer, id, "audio_normalize", plaintext, 20'975'616);
  router_.sendSigned("assign", job.task.toJson());
  const json::Json payload = completed(id);
  EXPECT_EQ(payload["engine_used"], "audio_normalize:sealed_xpc_file_v1");
  EXPECT_FALSE(payload.contains("inline_result_json"));
  EXPECT_NEAR(payload["metering"]["audio_seconds"].get<double>(), 3.0, 0.01);
  const auto uploaded = uploads_.body(id);
  ASSERT_TRUE(uploaded);
  const fs::path opened = write("sealed-normalized.m4a", openSealedOutput(sealer, job.taskKey, id, payload, *uploaded));
  EXPECT_NEAR(audiotest::loudnessByFFmpeg(opened), -18.0, 0.5);
}

TEST_F(AudioProcessJobEndToEnd, BadOptionsAndBadAudioAreRefused) {
  startOnAServingMachine({"audio_normalize"});
  struct Case {
    std::string id;
    json::Json input;
    std::string reason;
  };
  audiotest::writeFlacHeader(dir_ / "long.flac", 8'000, 1, 10ull * 3'600 * 8'000);
  const std::vector<Case> cases = {
      {"bad-target", {{"audio_b64", json::base64Encode("x")}, {"target_lufs", -7}},
       "input_rejected: audio_normalize has invalid target_lufs or true_peak_db"},
      // Ten hours stated by the header: inputTooLarge (case 2) before a sample is decoded.
      {"ten-hours", {{"audio_b64", json::base64Encode(fileBytes(dir_ / "long.flac"))}}, "XPCAudioDSPContractError error 2."},
      // Not audio at all: executionFailed (case 5).
      {"garbage", {{"audio_b64", json::base64Encode(std::string(2'000, 'x'))}}, "XPCAudioDSPContractError error 5."},
  };
  for (const Case& c : cases) {
    TaskAssignment task = durableAssignment(c.id, "audio_normalize", "marketplace_standard");
    task.inlineInputJSON = json::dump(c.input);
    router_.sendSigned("assign", task.toJson());
    const std::string reason = failureReason(c.id);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.id << ": " << reason;
  }
}

// The sentence espeak-ng speaks and the word error rate the transcript must
// stay within (at most two of seven words wrong; see the worker's test).
constexpr char kSentence[] = "i would like to go home now";
constexpr double kMaxWordErrorRate = 2.0 / 7.0;

TEST_F(SpeechTranscribeJobEndToEnd, ASpokenSentenceIsTranscribedPlainAndSealed) {
  startOnAServingMachine({"speech_transcribe"});
  audiotest::speak(kSentence, dir_ / "sentence.wav");

  TaskAssignment plain = durableAssignment("speech-1", "speech_transcribe", "marketplace_standard");
  plain.inlineInputJSON = json::dump({{"audio_b64", json::base64Encode(fileBytes(dir_ / "sentence.wav"))}, {"locale", " en-us "}});
  router_.sendSigned("assign", plain.toJson());
  const json::Json payload = completed("speech-1");
  EXPECT_EQ(payload["engine_used"], "speech_transcribe:xpc_no_network");
  const json::Json document = resultOf(payload);
  EXPECT_EQ(document["object"], "speech.transcribe.result");
  EXPECT_EQ(document["locale"], "en-us");
  const std::string heard = document.value("text", std::string());
  EXPECT_LE(audiotest::wordErrorRate(kSentence, heard), kMaxWordErrorRate) << "PocketSphinx heard: " << heard;
  EXPECT_FALSE(document["segments"].empty());
  EXPECT_NEAR(payload["metering"]["audio_seconds"].get<double>(), document["duration_seconds"].get<double>(), 1e-9);

  // A locale without an installed model: localeUnavailable (case 6).
  TaskAssignment french = durableAssignment("speech-2", "speech_transcribe", "marketplace_standard");
  french.inlineInputJSON = json::dump({{"audio_b64", json::base64Encode(fileBytes(dir_ / "sentence.wav"))}, {"locale", "fr-FR"}});
  router_.sendSigned("assign", french.toJson());
  const std::string reason = failureReason("speech-2");
  EXPECT_NE(reason.find("XPCSpeechTranscribeContractError error 6."), std::string::npos) << reason;

  // Sealed: the app moves only ciphertext; the task key opens the transcript.
  const TestSealer sealer = provenSealer();
  const std::string audio = fileBytes(dir_ / "sentence.wav");
  sealed::AudioHeader header;
  header.audioBytes = audio.size();
  header.fileExtension = "wav";
  header.localeID = "en-US";
  const std::string_view payloads[] = {audio};
  const std::string plaintext = sealed::packInputBundle(SealedSpeechTranscribeBundle::kMagic,
                                                        SealedSpeechTranscribeBundle::header(header), payloads);
  const std::string id = "sealed-speech-1";
  const SealedJob job = sealedAssignment(sealer, id, "speech_transcribe", plaintext, 4'194'432);
  router_.sendSigned("assign", job.task.toJson());
  const json::Json sealedPayload = completed(id);
  EXPECT_EQ(sealedPayload["engine_used"], "speech_transcribe:sealed_xpc_file_v1");
  EXPECT_FALSE(sealedPayload.contains("inline_result_json"));
  const auto uploaded = uploads_.body(id);
  ASSERT_TRUE(uploaded);
  const json::Json opened = json::parse(openSealedOutput(sealer, job.taskKey, id, sealedPayload, *uploaded));
  EXPECT_EQ(opened["object"], "speech.transcribe.result");
  EXPECT_EQ(opened["text"], heard) << "the same engine on the same audio";
}

}  // namespace audio_job
}  // namespace tolvane::testing
