// PocketSphinx's headers stay in this unit.
#include "compute-service/Audio/speech_transcribe_worker.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "platform/exec/cancel_token.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"
#include "platform/media/mono_audio.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

namespace tolvane::audio {
namespace {

namespace fs = std::filesystem;
using Error = XPCSpeechTranscribeContractError;

// The decoder is told the same rate by the literal "16000" in recognize, and kChunkSamples is one
// second only at this rate, so the three must change together.
constexpr int kRate = 16'000;
// recognize passes no frame rate option, so the default applies; setting one there would shift
// every segment time unless this followed.
constexpr double kFramesPerSecond = 100.0;  // the decoder's default frame rate
constexpr std::size_t kChunkSamples = 16'000;  // the deadline and cancel are tested every second of audio

// Applied to both sides of the locale comparison in execute, so "EN-us" finds "en-US". The lambda
// takes unsigned char because tolower is undefined for negative values.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimmed(std::string_view text) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// A recognised word as written: fillers (silence, breath, noise) are not
// words, and an alternative pronunciation's "(2)" is not part of it.
std::optional<std::string> spokenWord(std::string word) {
  // Drops entries such as <sil>, [NOISE] and ++BREATH++, and the empty string that recognize
  // passes for a null word.
  if (word.empty() || word.front() == '<' || word.front() == '[' || word.starts_with("++")) return std::nullopt;
  // "read(2)" becomes "read". Requiring the bracket to be past the first character keeps a word
  // that begins with one from being erased entirely.
  if (const auto open = word.find('('); open != std::string::npos && open > 0 && word.back() == ')') word.erase(open);
  return word;
}

// The decoder keeps its own reference to the configuration, so this releases only the one
// recognize holds.
struct ConfigCloser {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct DecoderCloser {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};

// Cancellation is tested first, so a task that is both cancelled and late ends as cancelled.
// Reaching the deadline exactly already counts as late.
void checkInTime(exec::MonotonicTime deadline, const exec::Clock& clock, const exec::CancelToken* cancel) {
  if (cancel != nullptr && cancel->isCancelled()) throw exec::CancellationError();
  if (clock.monotonicNow() >= deadline) contracts::raise(Error::timedOut);
}

// The decoder normalises each cepstral frame by a running mean. Fed in
// blocks, as here, it starts that mean from the model's stored value, which
// was measured on other recordings; on a short clip the mean never catches
// up, and most words are lost (a word error rate of 0.76 where the same
// decoder given the whole clip at once, with the clip's own mean, makes
// 0.43 on espeak-ng sentences). So the clip's mean is measured first with
// the decoder's own front end, and the running mean starts from it.
void startFromTheClipsCepstralMean(ps_decoder_t* decoder, const std::vector<int16>& pcm,
                                   exec::MonotonicTime deadline, const exec::Clock& clock,
                                   const exec::CancelToken* cancel) {
  // Both objects belong to the decoder and are not freed here. Since recognition uses the same
  // front end, this pass has to run before recognize starts its utterance.
  fe_t* frontEnd = ps_get_fe(decoder);
  feat_t* features = ps_get_feat(decoder);
  // Without a normaliser there is no mean to set. This and the other early returns leave the
  // model's stored mean in place, so recognition goes on with it; only a timeout or a cancellation
  // gets out as an exception.
  if (frontEnd == nullptr || features == nullptr || features->cmn_struct == nullptr) return;
  const auto width = static_cast<std::size_t>(fe_get_output_size(frontEnd));
  constexpr std::size_t kFramesPerCall = 256;
  std::vector<mfcc_t> block(kFramesPerCall * width);
  std::vector<mfcc_t*> rows(kFramesPerCall);
  // The front end writes through an array of row pointers, so each row points into one shared
  // block: with a width of 13, row 2 starts at element 26.
  for (std::size_t i = 0; i < kFramesPerCall; ++i) rows[i] = block.data() + i * width;
  std::vector<double> sum(width, 0.0);
  std::size_t frames = 0;
  // Adds the first `count` rows to the totals. It must run before the next front end call, which
  // writes over the same rows.
  const auto add = [&](std::size_t count) {
    for (std::size_t f = 0; f < count; ++f)
      for (std::size_t k = 0; k < width; ++k) sum[k] += MFCC2FLOAT(rows[f][k]);
    frames += count;
  };
  if (fe_start_utt(frontEnd) < 0) return;
  for (std::size_t at = 0; at < pcm.size(); at += kChunkSamples) {
    checkInTime(deadline, clock, cancel);
    const int16* from = pcm.data() + at;
    // The call moves `from` and `left` past the samples it took, and `count` goes in as the room
    // in rows and comes back as the frames written. A second of audio makes about 100 frames, so
    // one pass normally does; the loop covers a chunk that needs more.
    std::size_t left = std::min(kChunkSamples, pcm.size() - at);
    while (left > 0) {
      int32 count = static_cast<int32>(kFramesPerCall);
      if (fe_process_frames(frontEnd, &from, &left, rows.data(), &count, nullptr) < 0) return;
      add(static_cast<std::size_t>(count));
      // A pass that yields no frame ends the chunk, so the loop cannot spin without progress.
      if (count == 0) break;
    }
  }
  // Closing the utterance can flush one last frame from the samples still buffered. It goes into
  // rows[0], whose earlier contents are already in the sum.
  int32 last = 0;
  if (fe_end_utt(frontEnd, rows[0], &last) < 0) return;
  add(static_cast<std::size_t>(std::max(last, 0)));
  // A clip too short to give a frame would otherwise divide by zero below.
  if (frames == 0) return;
  std::vector<mfcc_t> mean(width);
  for (std::size_t k = 0; k < width; ++k)
    mean[k] = FLOAT2MFCC(static_cast<float>(sum[k] / static_cast<double>(frames)));
  // The mean is set once, after the whole clip has been measured, so a pass that stops early never
  // leaves a partial one.
  cmn_live_set(features->cmn_struct, mean.data());
}

double secondsSince(const exec::Clock& clock, exec::MonotonicTime start) {
  return std::chrono::duration<double>(clock.monotonicNow() - start).count();
}

}  // namespace

// Builds a fresh decoder for each call, so nothing learnt from one clip reaches the next. The
// order is fixed: seed the mean, start the utterance, feed the samples, end the utterance, and
// only then read the text and the segments.
SpeechRecognition SystemSpeechTranscribeWorker::recognize(const SpeechModel& model, const std::vector<float>& samples,
                                                          exec::MonotonicTime deadline, const exec::Clock& clock,
                                                          const exec::CancelToken* cancel) {
  // Options are name and value pairs closed by a null pointer. The library's log is sent to
  // /dev/null.
  std::unique_ptr<cmd_ln_t, ConfigCloser> config(
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-lm", model.languageModel.c_str(),
                  "-dict", model.dictionary.c_str(), "-samprate", "16000", "-logfn", "/dev/null", nullptr));
  if (!config) contracts::raise(Error::onDeviceUnavailable);
  std::unique_ptr<ps_decoder_t, DecoderCloser> decoder(ps_init(config.get()));
  if (!decoder) contracts::raise(Error::onDeviceUnavailable);

  // Clamping before the conversion keeps samples beyond full scale from overflowing int16: 1.2
  // becomes 32767, and 0.5 becomes 16384 after rounding.
  std::vector<int16> pcm(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    pcm[i] = static_cast<int16>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32'767.0f));
  startFromTheClipsCepstralMean(decoder.get(), pcm, deadline, clock, cancel);
  if (ps_start_utt(decoder.get()) < 0) contracts::raise(Error::malformedResponse);
  for (std::size_t at = 0; at < pcm.size(); at += kChunkSamples) {
    checkInTime(deadline, clock, cancel);
    const std::size_t count = std::min(kChunkSamples, pcm.size() - at);
    // The last FALSE says that this is not the whole utterance, which is what makes the decoder
    // use the running mean seeded above. Feeding it in chunks is also what lets the deadline and
    // the cancel token be tested between them.
    if (ps_process_raw(decoder.get(), pcm.data() + at, count, FALSE, FALSE) < 0) contracts::raise(Error::invalidInput);
  }
  if (ps_end_utt(decoder.get()) < 0) contracts::raise(Error::malformedResponse);
  // Ending the utterance finishes the search in one call with no check inside it, so a result that
  // arrives late is refused here.
  if (clock.monotonicNow() >= deadline) contracts::raise(Error::timedOut);

  SpeechRecognition recognition;
  int32 score = 0;
  // A null hypothesis leaves the text empty, which execute reports as an empty transcript.
  if (const char* hypothesis = ps_get_hyp(decoder.get(), &score)) recognition.text = trimmed(hypothesis);
  logmath_t* logmath = ps_get_logmath(decoder.get());
  // ps_seg_next frees the iterator when it reaches the end, so the loop must run to completion;
  // leaving it early would need ps_seg_free.
  for (ps_seg_t* segment = ps_seg_iter(decoder.get()); segment != nullptr; segment = ps_seg_next(segment)) {
    const char* word = ps_seg_word(segment);
    const std::optional<std::string> text = spokenWord(word == nullptr ? std::string() : std::string(word));
    if (!text) continue;
    int startFrame = 0, endFrame = 0;
    ps_seg_frames(segment, &startFrame, &endFrame);
    int32 acoustic = 0, language = 0, backoff = 0;
    const int32 probability = ps_seg_prob(segment, &acoustic, &language, &backoff);
    SpeechSegment entry;
    entry.text = *text;
    entry.start = startFrame / kFramesPerSecond;
    // The end frame is inclusive, hence the + 1: frames 10 to 14 start at 0.10 s and last 5
    // frames, 0.05 s.
    entry.duration = std::max(0, endFrame - startFrame + 1) / kFramesPerSecond;
    // The probability is a logarithm in the decoder's own base, so it has to be converted with
    // that decoder's logmath.
    entry.confidence = static_cast<double>(static_cast<float>(logmath_exp(logmath, probability)));
    recognition.segments.push_back(std::move(entry));
  }
  return recognition;
}

// Allows twice the clip's length plus two minutes: 30 s of audio gets 180 s. The fixed part gives
// very short clips time for loading the model.
exec::MonotonicTime SystemSpeechTranscribeWorker::deadline(exec::MonotonicTime start, double audioSeconds) {
  const auto allowed = std::chrono::duration<double>(2.0 * audioSeconds + 120.0);
  return start + std::chrono::duration_cast<exec::Duration>(allowed);
}

// Lists only models whose files are all present, so a partly installed one is left out. The checks
// take an error_code, so a missing root gives an empty list instead of an exception.
std::vector<SpeechModel> SystemSpeechTranscribeWorker::installedModels(const fs::path& root) {
  // Debian's layout: <root>/<name>/<name>/ (acoustic), <name>.lm.bin, cmudict-<name>.dict.
  static constexpr std::pair<const char*, const char*> kLayouts[] = {{"en-US", "en-us"}};
  std::vector<SpeechModel> models;
  std::error_code ec;
  for (const auto& [locale, name] : kLayouts) {
    SpeechModel model{locale, root / name / name, root / name / (std::string(name) + ".lm.bin"),
                      root / name / ("cmudict-" + std::string(name) + ".dict")};
    if (fs::is_regular_file(model.acousticModel / "means", ec) && fs::is_regular_file(model.acousticModel / "mdef", ec) &&
        fs::is_regular_file(model.languageModel, ec) && fs::is_regular_file(model.dictionary, ec))
      models.push_back(std::move(model));
  }
  return models;
}

// Goes from the cheap checks to the costly steps: the request, the models and the locale are
// settled before the file is decoded, and decoding comes before recognition. Contract failures are
// raised as Error cases, and the response is itself validated before it is returned.
XPCSpeechTranscribeResponse SystemSpeechTranscribeWorker::execute(const XPCSpeechTranscribeRequest& request,
                                                                  const fs::path& input, const exec::Clock& clock,
                                                                  const exec::CancelToken* cancel,
                                                                  const std::vector<SpeechModel>& models) {
  request.validate();
  // Having no model at all is reported differently from having models but none for the wanted
  // locale.
  if (models.empty()) contracts::raise(Error::authorizationRequired);
  const std::string wanted = lowered(request.localeID);
  const auto model = std::find_if(models.begin(), models.end(),
                                  [&](const SpeechModel& m) { return lowered(m.localeID) == wanted; });
  if (model == models.end()) contracts::raise(Error::localeUnavailable);

  media::AudioLimits limits;
  limits.maximumSeconds = kMaxAudioSeconds;
  limits.maximumFileBytes = 524'288'000;
  media::MonoAudio audio;
  try {
    // The callback answers kRate whatever rate it is given, since recognize and the duration below
    // both count in that rate. Only AudioDecodeError is translated; other exceptions pass through
    // unchanged.
    audio = media::decodeMono(input, limits, [](int) { return kRate; }, clock, cancel);
  } catch (const media::AudioDecodeError& e) {
    if (e.kind() == media::AudioDecodeError::Kind::tooLong) contracts::raise(Error::inputTooLarge);
    contracts::raise(Error::invalidInput);
  }
  // The length comes from the decoded samples, not from what the file states: 40,000 samples are
  // 2.5 s. An input that decodes to nothing is refused here.
  const double audioSeconds = static_cast<double>(audio.samples.size()) / kRate;
  if (!std::isfinite(audioSeconds) || audioSeconds <= 0) contracts::raise(Error::invalidInput);

  // Taken after decoding, so the time spent there counts neither against the deadline nor in
  // durationSeconds.
  const exec::MonotonicTime start = clock.monotonicNow();
  const SpeechRecognition recognition = recognize(*model, audio.samples, deadline(start, audioSeconds), clock, cancel);
  // The text and the segments are read from the decoder separately, and a clip of nothing but
  // fillers can leave no segments, so both are tested.
  if (recognition.text.empty() || recognition.segments.empty()) contracts::raise(Error::emptyTranscript);

  json::Json segments = json::Json::array();
  // Only the segment list is cut at the limit; the text stays whole, and segmentCount reports the
  // segments kept.
  const std::size_t count = std::min(recognition.segments.size(), kMaxSegments);
  for (std::size_t i = 0; i < count; ++i) {
    const SpeechSegment& segment = recognition.segments[i];
    segments.push_back({{"text", segment.text},
                        {"start_seconds", segment.start},
                        {"duration_seconds", segment.duration},
                        {"confidence", segment.confidence}});
  }
  // The locale is echoed as the request spelt it, which may differ in case from the model's own.
  const json::Json document = {{"object", "speech.transcribe.result"},
                               {"engine", kEngine},
                               {"text", recognition.text},
                               {"locale", request.localeID},
                               {"segments", std::move(segments)},
                               {"duration_seconds", audioSeconds},
                               {"usage", {{"audio_seconds", audioSeconds}}}};
  std::string text;
  try {
    text = json::dump(document);
  } catch (const std::exception&) {
    contracts::raise(Error::resultTooLarge);  // text that is not UTF-8
  }
  // The limit applies to the serialised bytes, so escapes and field names count towards it as well
  // as the words.
  if (text.size() > kMaxResultBytes) contracts::raise(Error::resultTooLarge);

  XPCSpeechTranscribeResponse response;
  response.taskID = request.taskID;
  response.inlineResultJSON = std::move(text);
  response.durationSeconds = secondsSince(clock, start);
  response.audioSeconds = audioSeconds;
  response.segmentCount = static_cast<std::int64_t>(count);
  response.validate();
  return response;
}

}  // namespace tolvane::audio
