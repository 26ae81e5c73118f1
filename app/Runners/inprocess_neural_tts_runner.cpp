/*
 * Speaks a task's text with a Kokoro model loaded inside the process and returns the sound as a
 * base64 WAV in an inline JSON result. doExecute parses the input, stages the snapshot, checks the
 * voice against it, gets a synthesiser for that voice, synthesises and builds the document. The
 * synthesiser is kept in manager_ between jobs and replaced when the voice changes or a synthesis
 * fails. Loading goes through initialise, which retries transient failures with growing waits.
 */
#include "app/Runners/inprocess_neural_tts_runner.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/Execution/kokoro_model_pins.h"
#include "app/Models/model_download_retry.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/speech_runner_inputs.h"
#include "platform/exec/cancellation_error.h"
#include "platform/json/base64.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
namespace snapshot = CoreMLSpeechSnapshotSupport;

// 16-bit PCM WAV of mono samples at the package's rate.
std::string wavOf(const std::vector<float>& samples) {
  std::string out;
  // Writes the low byte first, as WAV requires: put(16, 4) gives 10 00 00 00 in hex.
  auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  const auto rate = static_cast<std::uint32_t>(voxmere::LocalSpeech::sampleRate);
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 100 samples make 200 data bytes, a size field
  // of 236 and a file of 244 bytes.
  put(36 + dataBytes, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(rate, 4);
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  out += "data";
  put(dataBytes, 4);
  for (float sample : samples) {
    // Clamping keeps the scaled value inside 16 bits: 1.5 becomes 32767 and -1.5 becomes -32767.
    // Without it a loud sample would wrap round to the opposite sign.
    const float clamped = std::fmax(-1.0f, std::fmin(1.0f, sample));
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32767.0f))), 2);
  }
  return out;
}

}  // namespace

InProcessNeuralTTSRunner::Stage InProcessNeuralTTSRunner::stagerFor(snapshot::Environment environment) {
  return [environment = std::move(environment)](exec::TaskContext context) {
    const KokoroSnapshotPin& pin = kokoroANEPin();
    return snapshot::stage(std::move(context), pin.modelID, pin.workloadID, pin.repo, environment);
  };
}

InProcessNeuralTTSRunner::InProcessNeuralTTSRunner(asio::any_io_executor executor, Environment environment)
    : WorkloadRunnerOf(std::move(executor)), environment_(std::move(environment)) {
  // A caller's own loader is left alone. The default one holds a copy of the speech options and
  // copies them again on each load, so one job's voice file does not carry over to the next.
  if (!environment_.load) {
    environment_.load = [options = environment_.speech](const fs::path& directory, const fs::path& voiceFile) {
      voxmere::LocalSpeech::Options withVoice = options;
      withVoice.rawVoiceFile = voiceFile;
      return std::make_shared<const voxmere::LocalSpeech>(directory, std::move(withVoice));
    };
  }
}

asio::awaitable<std::shared_ptr<const voxmere::LocalSpeech>> InProcessNeuralTTSRunner::initialise(
    const snapshot::StagedSnapshot& staged, const std::string& voice, const Progress& progress) {
  const fs::path directory = snapshot::kokoroCacheDirectory(staged, environment_.packageCache) / "kokoro-82m-coreml";
  // The voice name becomes part of a path, so doExecute must have matched it against the staged
  // snapshot before calling this.
  const fs::path voiceFile = directory / ("ANE/" + voice + ".bin");
  exec::Clock& clock = executionContext().clock();
  for (int attempt = 1;; ++attempt) {
    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block.
    std::exception_ptr failure;
    std::shared_ptr<const voxmere::LocalSpeech> loaded;
    try {
      loaded = environment_.load(directory, voiceFile);
    } catch (...) {
      failure = std::current_exception();
    }
    if (loaded) co_return loaded;
    // The last attempt, an error that is not transient and a cancelled job all end here with the
    // loader's own exception, not a wrapped one.
    if (attempt == kInitialisationAttempts || !ModelDownloadRetry::isTransient(failure) ||
        executionContext().isCancelled())
      std::rethrow_exception(failure);
    // The message names the try that comes next, so the first failure reports 2/3.
    progress(0.15, "warming: Verified load interrupted \u2014 retrying Kokoro (" + std::to_string(attempt + 1) + "/" +
                       std::to_string(kInitialisationAttempts) + ")\u2026");
    // The wait equals the number of failed tries in seconds: 1 after the first, 2 after the
    // second.
    const auto slept =
        co_await clock.sleepUntil(clock.monotonicNow() + std::chrono::seconds(attempt), executionContext().token());
    if (slept == exec::SleepResult::interrupted) throw exec::CancellationError();
  }
}

asio::awaitable<RunnerResult> InProcessNeuralTTSRunner::doExecute(Progress progress) {
  // Held by value, because cancel() can make the runner forget its task while this coroutine is
  // suspended.
  const TaskAssignment task = preparedTask();
  exec::Clock& clock = executionContext().clock();
  const auto started = clock.monotonicNow();

  progress(0.05, std::string("Parsing input\u2026"));
  const NeuralTTSRunner::Inputs inputs = NeuralTTSRunner::parseInputs(task);
  if (inputs.text.empty()) throw RunnerError::executionFailed("input_rejected: No text provided to synthesize");

  progress(0.1, std::string("Verifying model policy\u2026"));
  asio::awaitable<snapshot::StagedSnapshot> staging = environment_.stage(executionContext());
  const snapshot::StagedSnapshot staged = co_await std::move(staging);
  const std::string voice = inputs.voiceID.value_or(kDefaultVoice);
  if (!snapshot::containsEnglishKokoroVoice(voice, staged))
    throw RunnerError::executionFailed("input_rejected: Unknown or unverified Kokoro voice: " + voice);

  progress(0.15, std::string("warming: Loading verified Kokoro\u2026"));
  // A job with the same voice skips the load, though staging and the voice check above still ran.
  // The old synthesiser is dropped before the new one loads, so two are not held here at once and
  // a failed load leaves none behind.
  if (!manager_ || manager_->voice != voice) {
    manager_.reset();
    asio::awaitable<std::shared_ptr<const voxmere::LocalSpeech>> loading = initialise(staged, voice, progress);
    std::shared_ptr<const voxmere::LocalSpeech> loaded = co_await std::move(loading);
    manager_ = Manager{voice, std::move(loaded)};
  }

  // Counts graphemes, not bytes; the same number goes into the progress text, the usage and the
  // metering.
  const std::size_t characters = unicode::graphemeCount(inputs.text);
  progress(0.35, "Synthesizing " + std::to_string(characters) + " chars\u2026");
  std::vector<float> samples;
  try {
    samples = manager_->speech->synthesize(inputs.text, inputs.speed, &executionContext().token());
    voxmere::checkSpeechAudio(samples);
  } catch (const exec::CancellationError&) {
    // Cancellation passes through unchanged and keeps the synthesiser. Other failures drop it
    // below, so the next job loads a new one.
    throw;
  } catch (const std::exception& e) {
    manager_.reset();
    throw RunnerError::executionFailed(std::string("Kokoro synthesis failed: ") + e.what());
  }

  progress(0.95, std::string("Building response\u2026"));
  const nlohmann::ordered_json document = {{"object", "tts.result"}, {"engine", "kokoro-82m-ane"},
                                           {"voice_id", voice},      {"audio_b64", json::base64Encode(wavOf(samples))},
                                           {"format", "audio/wav"},  {"sample_rate", voxmere::LocalSpeech::sampleRate},
                                           {"channels", 1},          {"usage", {{"characters", characters}}}};
  std::string text = document.dump();
  progress(1.0, std::nullopt);

  // The duration runs from the start of doExecute, so it includes staging, loading and any retry
  // waits.
  co_return RunnerResult::inlineResult(task.id, std::chrono::duration<double>(clock.monotonicNow() - started).count(),
                                       kWorkloadID, std::move(text),
                                       std::map<std::string, double>{{"characters", static_cast<double>(characters)}});
}

}  // namespace tolvane
