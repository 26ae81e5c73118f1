/*
 * Speaks a request through eSpeak NG and returns the audio as a base64 WAV inside a JSON document.
 * execute lists the voices, picks one, then sets up and runs the synthesizer while holding a
 * process-wide lock. During synthesis eSpeak NG hands blocks of samples to collect, which appends
 * them to a Collected or stops the run and records why. After the lock is released, execute wraps
 * the samples, builds the document and checks its size.
 */
#include "compute-service/SystemSpeech/system_speech_worker.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "compute-service/SpeechSynthesis/wav_header.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/json/base64.h"
#include "platform/json/strict_json.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

using SpeechError = XPCSpeechSynthesisContractError;

void putLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// eSpeak NG's one synthesizer, started once for the process.
std::mutex& synthesizerLock() {
  static std::mutex lock;
  return lock;
}

// The static is initialised on the first call only, so a failed start is remembered and not tried
// again. Synchronous output delivers the samples through the callback instead of playing them.
bool startSynthesizer() {
  static const bool started = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, 0) > 0;
  return started;
}

// What one synthesis collects; reached from the callback through the
// request's user data.
struct Collected {
  std::string pcm;
  const std::function<bool()>* cancelled = nullptr;
  bool tooLarge = false;
  bool stopped = false;
};

// Returning 1 tells eSpeak NG to stop and 0 to go on. The flags in Collected keep the reason for a
// stop, so that execute can choose the matching error.
int collect(short* wav, int samples, espeak_EVENT* events) {
  auto* collected = static_cast<Collected*>(events != nullptr ? events->user_data : nullptr);
  if (collected == nullptr) return 1;
  // Asked before the check for samples, so a callback without audio can cancel too. The second
  // test skips an empty std::function, which would throw when called.
  if (collected->cancelled != nullptr && *collected->cancelled && (*collected->cancelled)()) {
    collected->stopped = true;
    return 1;
  }
  if (wav == nullptr || samples <= 0) return 0;
  const std::size_t bytes = static_cast<std::size_t>(samples) * 2;
  // Checked before appending, so pcm never grows past the cap; a block that would cross it is
  // dropped whole.
  if (collected->pcm.size() + bytes > SystemSpeechSynthesisWorker::kMaxPCMBytes) {
    collected->tooLarge = true;
    return 1;
  }
  for (int i = 0; i < samples; ++i) putLittleEndian(collected->pcm, static_cast<std::uint16_t>(wav[i]), 2);
  return 0;
}

}  // namespace

// Only a second part of exactly two letters changes: "en-gb-scotland" becomes "en-GB-scotland",
// while "cmn-latn-pinyin" stays as it is because "latn" has four.
std::string SystemSpeechSynthesisWorker::languageTag(std::string_view language) {
  std::string tag(language);
  const std::size_t dash = tag.find('-');
  if (dash == std::string::npos) return tag;
  // The region after the first dash is upper case when it is two letters.
  const std::size_t end = tag.find('-', dash + 1);
  const std::size_t length = (end == std::string::npos ? tag.size() : end) - dash - 1;
  if (length == 2)
    for (std::size_t i = dash + 1; i < dash + 3; ++i) tag[i] = static_cast<char>(std::toupper(tag[i]));
  return tag;
}

// Takes the synthesizer lock itself, and std::mutex is not recursive, so a caller must not already
// hold it. An empty result also covers a synthesizer that did not start.
std::vector<SystemSpeechSynthesisWorker::Voice> SystemSpeechSynthesisWorker::installedVoices() {
  const std::lock_guard lock(synthesizerLock());
  std::vector<Voice> voices;
  if (!startSynthesizer()) return voices;
  const espeak_VOICE** list = espeak_ListVoices(nullptr);
  for (; list != nullptr && *list != nullptr; ++list) {
    const espeak_VOICE& voice = **list;
    if (voice.identifier == nullptr || voice.languages == nullptr) continue;
    // Languages: a priority byte, then a NUL-terminated name; the first is the voice's own.
    const char* first = voice.languages + 1;
    // The strings are copied while the lock is held, so the result does not depend on eSpeak NG's
    // own list afterwards.
    voices.push_back({voice.identifier, languageTag(first), voice.name != nullptr ? voice.name : ""});
  }
  return voices;
}

SystemSpeechSynthesisWorker::Voice SystemSpeechSynthesisWorker::selectedVoice(std::string_view voiceID,
                                                                              const std::vector<Voice>& voices) {
  if (!voiceID.empty()) {
    for (const Voice& v : voices)
      if (v.identifier == voiceID) return v;
  }
  for (const Voice& v : voices)
    if (v.language == kDefaultLanguage) return v;
  if (!voices.empty()) return voices.front();
  return {std::string(kFallbackVoiceID), std::string(kDefaultLanguage), ""};
}

int SystemSpeechSynthesisWorker::wordsPerMinute(double rate) noexcept {
  // NaN and infinity have no meaningful rounding, so they get the normal pace.
  if (!std::isfinite(rate)) return 175;
  // A rate of 0.6 gives 175 * 0.6 / 0.5 = 210; 0.1 gives 35, which is raised to 80.
  return std::clamp(static_cast<int>(std::lround(175.0 * rate / 0.5)), 80, 450);
}

std::string SystemSpeechSynthesisWorker::wrapPCMInWAV(std::string_view pcm) {
  if (pcm.size() > kMaxPCMBytes) contracts::raise(SpeechError::outputTooLarge);
  std::string out = monoPCM16WavHeader(kSampleRate, static_cast<std::uint32_t>(pcm.size()));
  out += pcm;
  return out;
}

SystemSpeechSynthesisWorker::Result SystemSpeechSynthesisWorker::execute(const XPCSpeechSynthesisRequest& request,
                                                                         const exec::Clock& clock,
                                                                         const std::function<bool()>& cancelled) {
  const exec::MonotonicTime start = clock.monotonicNow();
  // Must come before the locked block below, since installedVoices takes the same lock.
  const std::vector<Voice> voices = installedVoices();
  const Voice voice = selectedVoice(request.voiceID, voices);

  Collected collected;
  collected.cancelled = &cancelled;
  {
    const std::lock_guard lock(synthesizerLock());
    if (!startSynthesizer()) contracts::raise(SpeechError::malformedResponse);
    espeak_SetSynthCallback(collect);
    if (espeak_SetVoiceByName(voice.identifier.c_str()) != EE_OK) contracts::raise(SpeechError::malformedResponse);
    espeak_SetParameter(espeakRATE, wordsPerMinute(request.rate), 0);
    espeak_SetParameter(espeakPITCH, 50, 0);    // pitch multiplier 1
    espeak_SetParameter(espeakVOLUME, 100, 0);  // volume 1
    const std::string text = request.text;
    // The size counts the terminating NUL. The address of collected comes back to the callback as
    // user_data, so collected has to outlive the synthesis.
    const espeak_ERROR status = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                                             nullptr, &collected);
    espeak_Synchronize();
    // The callback's own reasons are looked at before the status, so a cancelled or oversized run
    // is reported as such whatever espeak_Synth returned.
    if (collected.stopped) throw exec::CancellationError();
    if (collected.tooLarge) contracts::raise(SpeechError::outputTooLarge);
    if (status != EE_OK) contracts::raise(SpeechError::malformedResponse);
  }
  if (collected.pcm.empty()) contracts::raise(SpeechError::malformedResponse);

  const std::string wav = wrapPCMInWAV(collected.pcm);
  const json::Json document = {{"object", "tts.result"},
                               {"engine", std::string(kEngine)},
                               {"voice_id", voice.identifier},
                               {"voice_language", voice.language},
                               {"audio_b64", json::base64Encode(wav)},
                               {"format", "audio/wav"},
                               {"sample_rate", kSampleRate},
                               {"channels", 1},
                               {"usage", {{"characters", unicode::graphemeCount(request.text)}}}};
  std::string text = json::dump(document);
  // PCM at its cap makes a WAV of 12,582,912 bytes, or 16,777,216 base64 characters, which leaves
  // about 4 MiB for the other fields.
  if (text.size() > kMaxResultBytes) contracts::raise(SpeechError::outputTooLarge);
  // The duration also covers listing the voices, waiting for the lock and encoding the result.
  return {std::move(text), std::chrono::duration<double>(clock.monotonicNow() - start).count()};
}

}  // namespace tolvane
