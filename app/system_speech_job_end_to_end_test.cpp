// System speech synthesis from the coordinator's signed assignment to its
// "complete" frame, through the real, sandboxed compute service (its
// "speech" job family module, eSpeak NG): plain assignments return the WAV
// inside the result document, a sealed one comes back as ciphertext that
// only the task key opens. Every WAV is checked against what the espeak-ng
// command line writes for the same text, voice and pace: the same format,
// the same length of speech.
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/Models/generated_offering_policy.h"
#include "app/provider_host_test_support.h"
#include "app/sealed_job_test_support.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace system_speech_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kShort[] = "Good morning.";
constexpr char kLong[] = "Good morning. The weather today is sunny, with a light breeze from the west.";

class SystemSpeechJobEndToEndTest : public ProviderHostFixture {
 protected:
  SystemSpeechJobEndToEndTest() : ProviderHostFixture("system-speech-e2e", ControlPlaneAccount{}) {}

  // The shipped offering does not name the system voices; a coordinator that
  // offers them is stood in for by offering them here.
  void start() {
    GeneratedOfferingPolicy::offerForTesting("avspeech_tts", {});
    startOnAServingMachine({"avspeech_tts"});
  }

  void assign(const std::string& taskId, const json::Json& input) {
    TaskAssignment task = durableAssignment(taskId, "avspeech_tts", "marketplace_standard");
    task.inlineInputJSON = input.is_string() && input.get<std::string>().size() > 100'000 ? input.get<std::string>()
                                                                                           : json::dump(input);
    router_.sendSigned("assign", task.toJson());
  }

  std::optional<json::Json> finished(const std::string& taskId, const char* type) {
    const auto frame = terminal(taskId, 120s);
    if (!frame) {
      ADD_FAILURE() << taskId << " never ended";
      return std::nullopt;
    }
    EXPECT_EQ((*frame)["type"], type) << frame->dump().substr(0, 2000);
    commit(taskId);
    return (*frame)["payload"];
  }

  // The result document of a completed plain job.
  json::Json spoken(const std::string& taskId, const json::Json& input) {
    assign(taskId, input);
    const auto payload = finished(taskId, "complete");
    if (!payload) return json::Json::object();
    EXPECT_EQ((*payload)["engine_used"], "avspeech_tts");
    return json::parse(payload->value("inline_result_json", std::string("{}")));
  }

  static std::string wavOf(const json::Json& document) {
    const auto bytes = json::base64Decode(document.value("audio_b64", std::string())).value_or(std::vector<std::uint8_t>{});
    return std::string(bytes.begin(), bytes.end());
  }
  static double seconds(const std::string& wav) { return wav.size() < 44 ? 0 : (wav.size() - 44) / 44'100.0; }

  // Seconds of a WAV up to its last sound (trailing silence left out).
  static double spokenSeconds(const std::string& wav) {
    std::size_t end = wav.size();
    while (end > 44 && wav[end - 1] == '\0') --end;
    return end <= 44 ? 0 : (end - 44) / 44'100.0;
  }

  // What the espeak-ng command line writes for the same text, voice and
  // pace lasts as long, to within 3% (eSpeak NG varies its timing slightly
  // from one synthesis to the next in one process).
  void expectCommandLineAgrees(const std::string& wav, const std::string& text, int wordsPerMinute) {
    const fs::path file = dir_ / "reference.wav";
    const std::string command = "espeak-ng -v gmw/en-US -s " + std::to_string(wordsPerMinute) + " -p 50 -a 100 -w " +
                                file.string() + " '" + text + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(file, std::ios::binary);
    const std::string reference{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(wav.size(), 44u);
    ASSERT_EQ(wav.substr(0, 36), reference.substr(0, 36).replace(4, 4, wav.substr(4, 4))) << "not the same format";
    EXPECT_NEAR(spokenSeconds(wav), spokenSeconds(reference), 0.03 * spokenSeconds(reference)) << text;
  }
};

TEST_F(SystemSpeechJobEndToEndTest, PlainTextsAreSpokenLongerForLongerTextsAndShorterForFasterRates) {
  start();
  ASSERT_TRUE(eventually([&] { return advertisedOnce("avspeech_tts"); }, 30s)) << "avspeech_tts is not advertised";

  const json::Json first = spoken("speech-1", json::Json(kShort));
  EXPECT_EQ(first["object"], "tts.result");
  EXPECT_EQ(first["engine"], "espeak-ng:xpc_v1");
  EXPECT_EQ(first["voice_id"], "gmw/en-US");
  EXPECT_EQ(first["voice_language"], "en-US");
  EXPECT_EQ(first["sample_rate"], 22050);
  EXPECT_EQ(first["usage"]["characters"], std::string(kShort).size());
  const std::string shortWav = wavOf(first);
  expectCommandLineAgrees(shortWav, kShort, 175);

  const std::string longWav = wavOf(spoken("speech-2", {{"payload", {{"text", kLong}}}}));
  expectCommandLineAgrees(longWav, kLong, 175);
  EXPECT_GT(seconds(longWav), 2 * seconds(shortWav));

  const std::string slow = wavOf(spoken("speech-3", {{"text", kLong}, {"rate", 0.3}}));
  const std::string fast = wavOf(spoken("speech-4", {{"text", kLong}, {"rate", 0.6}}));
  expectCommandLineAgrees(slow, kLong, 105);
  expectCommandLineAgrees(fast, kLong, 210);
  EXPECT_GT(seconds(slow), seconds(longWav));
  EXPECT_LT(seconds(fast), seconds(longWav));

  // A voice that is not installed is spoken with the US English voice.
  const json::Json unknown = spoken("speech-5", {{"text", kShort}, {"voice_id", "com.example.voice.none"}});
  EXPECT_EQ(unknown["voice_id"], "gmw/en-US");
  expectCommandLineAgrees(wavOf(unknown), kShort, 175);
}

TEST_F(SystemSpeechJobEndToEndTest, EmptyAndOversizedTextsFailWithTheirTexts) {
  start();
  ASSERT_TRUE(eventually([&] { return advertisedOnce("avspeech_tts"); }, 30s));
  const struct {
    const char* taskId;
    json::Json input;
    const char* reason;
  } cases[] = {
      {"speech-empty", {{"text", ""}}, "input_rejected: avspeech_tts: text is required"},
      {"speech-array", json::Json::array({"Hello"}), "input_rejected: avspeech_tts: input must be text or a JSON object"},
      {"speech-4001", {{"text", std::string(4'001, 'a')}},
       "input_rejected: speech-synthesis XPC request has invalid text or voice options"},
      {"speech-1mb", {{"text", std::string(1'048'576, 'a')}},
       "input_rejected: speech-synthesis XPC request has invalid text or voice options"},
  };
  for (const auto& c : cases) {
    assign(c.taskId, c.input);
    const auto payload = finished(c.taskId, "failed");
    ASSERT_TRUE(payload) << c.taskId;
    EXPECT_NE(payload->value("reason", std::string()).find(c.reason), std::string::npos) << payload->dump();
  }
}

// A sealed job: the app downloads the ciphertext and uploads the service's
// ciphertext unread; only the task key opens the result document.
TEST_F(SystemSpeechJobEndToEndTest, ASealedJobComesBackAsCiphertextThatOpensToTheSpeech) {
  start();
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  const std::string id = "sealed-speech-1";
  const std::string plaintext = json::dump(json::Json{{"text", kShort}, {"rate", 0.6}});
  const SealedJob job =
      sealedJob(sealer, crypto::asBytes(plaintext),
                {id, "avspeech_tts", 20'971'648, "sealed-input", std::nullopt, "sealed_file"}, coordinator_, downloads_);
  const crypto::Bytes& taskKey = job.taskKey;
  router_.sendSigned("assign", job.task.toJson());
  const auto payload = finished(id, "complete");
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["engine_used"], "avspeech_tts:sealed_xpc_file_v1");
  EXPECT_FALSE(payload->contains("inline_result_json"));
  EXPECT_EQ((*payload)["metering"]["characters"], std::string(kShort).size());
  const auto uploaded = uploads_.body(id);
  ASSERT_TRUE(uploaded);
  const json::Json document = json::parse(openSealedOutput(sealer, taskKey, id, *payload, *uploaded));
  EXPECT_EQ(document["engine"], "espeak-ng:xpc_v1");
  expectCommandLineAgrees(wavOf(document), kShort, 210);
}

}  // namespace system_speech_job
}  // namespace tolvane::testing
