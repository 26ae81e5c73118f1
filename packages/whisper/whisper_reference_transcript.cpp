/*
 * Transcribes samples on the reference network, one window after another. referenceTranscribe
 * computes a single spectrogram, picks the language from its start and then moves seek through it:
 * each window is encoded once, decoded by decodeWindow at one temperature after another until a
 * result is accepted, and cut into segments. The tokens of kept segments gather in the result and
 * serve as the prompt of later windows, so an early difference can carry into all that follows.
 */
#include "packages/whisper/whisper_reference_transcript.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "packages/whisper/whisper_audio.h"

namespace tolvane::whisper::test_model {
namespace {

// Factors out the largest value so that no exponent is above 0: {1000, 1000} gives 1000 + ln 2,
// where exp(1000) would overflow. An empty or all -infinity input returns -infinity early, since
// -infinity minus itself would be NaN.
double logSumExp(const std::vector<double>& values) {
  double top = -std::numeric_limits<double>::infinity();
  for (double v : values) top = std::max(top, v);
  if (!std::isfinite(top)) return top;
  double total = 0;
  for (double v : values) total += std::exp(v - top);
  return top + std::log(total);
}

// One window decoded at one temperature: the network's logits in double, the
// engine's token rules on them, the engine's generator for sampling.
WhisperDecodingResult decodeWindow(const ReferenceWhisper& network, const WhisperDecodingTask& task,
                                   std::span<const double> features, std::int64_t textCtx, const std::string& language,
                                   std::span<const std::int32_t> prompt, float temperature, std::uint64_t seed) {
  const WhisperTokenizer& tokenizer = task.tokenizer();
  std::vector<std::int32_t> tokens = task.initialTokens(language, prompt);
  // Tokens before this index are the prompt and start sequence; the filters and the result see
  // only those after it.
  const std::size_t sampleBegin = tokens.size();
  const auto sotIndex =
      static_cast<std::int64_t>(std::find(tokens.begin(), tokens.end(), tokenizer.sot()) - tokens.begin());
  std::vector<std::int32_t> blank = tokenizer.encode(" ");
  blank.push_back(tokenizer.eot());
  // Seeded afresh in each call, so a decode does not depend on how many draws earlier ones made.
  SplitMix64 generator(seed);
  WhisperDecodingResult result;
  double sum = 0;
  for (std::int64_t step = 0; step < textCtx / 2; ++step) {
    // A sequence of exactly textCtx tokens still gets a pass; one more would have no position
    // embedding.
    if (static_cast<std::int64_t>(tokens.size()) > textCtx) break;
    const std::int64_t last = static_cast<std::int64_t>(tokens.size()) - 1;
    // The first step also asks for the row at sot, which holds the no-speech probability. The last
    // position is the final row in either case, so logits.back() is the next-token row.
    const std::vector<std::int64_t> rows = step == 0 ? std::vector<std::int64_t>{sotIndex, last} : std::vector<std::int64_t>{last};
    const std::vector<std::vector<double>> logits = network.logits(features, tokens, rows);
    if (step == 0) {
      const double lse = logSumExp(logits[0]);
      result.noSpeechProb = std::exp(logits[0][static_cast<std::size_t>(tokenizer.noSpeech())] - lse);
    }
    std::vector<float> filtered(logits.back().begin(), logits.back().end());
    task.applyFilters(filtered, std::span(tokens).subspan(sampleBegin), blank);
    // The float copy decides which tokens are allowed; their log probabilities come from the
    // double logits, normalized over the allowed tokens alone.
    std::vector<double> allowed(logits.back().size(), -std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < allowed.size(); ++i)
      if (std::isfinite(filtered[i])) allowed[i] = logits.back()[i];
    const std::size_t token = temperature == 0.0f ? WhisperDecodingTask::argmax(filtered)
                                                  : WhisperDecodingTask::sample(filtered, temperature, generator);
    // The temperature does not enter here: a sampled token is scored by its untempered
    // probability, which keeps avgLogProb comparable between temperatures. The closing eot is
    // scored too.
    sum += allowed[token] - logSumExp(allowed);
    tokens.push_back(static_cast<std::int32_t>(token));
    if (static_cast<std::int32_t>(token) == tokenizer.eot()) break;
  }
  const auto sampled = std::span(tokens).subspan(sampleBegin);
  // Without an eot, find returns the end and all sampled tokens are kept.
  result.tokens.assign(sampled.begin(), std::find(sampled.begin(), sampled.end(), tokenizer.eot()));
  std::vector<std::int32_t> text;
  for (std::int32_t id : result.tokens)
    if (id < tokenizer.eot()) text.push_back(id);
  result.text = trimmed(tokenizer.decode(text));
  // The added 1 stands for the eot and avoids a division by zero when no token was kept. Three
  // tokens and an eot summing to -2 average -0.5.
  result.avgLogProb = sum / static_cast<double>(result.tokens.size() + 1);
  result.compressionRatio = WhisperDecodingTask::compressionRatio(result.text);
  result.temperature = temperature;
  return result;
}

// Runs the decoder on sot alone and compares its logits among the language tokens only. On a tie
// the earlier token wins.
std::string detectLanguage(const ReferenceWhisper& network, const WhisperTokenizer& tokenizer,
                           std::span<const double> features) {
  const std::int32_t sot = tokenizer.sot();
  const std::vector<double> logits = network.logits(features, std::vector<std::int32_t>{sot}, std::vector<std::int64_t>{0}).front();
  std::int32_t best = -1;
  for (std::int32_t token : tokenizer.allLanguageTokens())
    if (best < 0 || logits[static_cast<std::size_t>(token)] > logits[static_cast<std::size_t>(best)]) best = token;
  // Language tokens follow sot directly, in the order of the code list: sot + 1 is index 0.
  return std::string(whisperLanguageCodes()[static_cast<std::size_t>(best - sot - 1)]);
}

}  // namespace

ReferenceTranscript referenceTranscribe(const ReferenceWhisper& network, const WhisperEngine& engine,
                                        std::span<const float> samples, std::uint64_t seed) {
  const WhisperDecodingTask& task = engine.decoding();
  const WhisperTokenizer& tokenizer = task.tokenizer();
  const std::int64_t nMels = engine.dims().nMels;
  const LogMel mel = logMelSpectrogram(samples, static_cast<int>(nMels), kSpectrogramPadding);
  // The last kWindowFrames frames count as padding, so seek never starts a window in them.
  const std::int64_t contentFrames = mel.frames - kWindowFrames;
  const auto window = [&](std::int64_t first, std::int64_t frames) {
    // Frames past the copied ones stay 0, so a short last window does not see the spectrogram's
    // own values there.
    std::vector<float> values(static_cast<std::size_t>(kWindowFrames * nMels), 0.0f);
    std::copy(mel.values.begin() + first * nMels, mel.values.begin() + (first + frames) * nMels, values.begin());
    return network.encode(values);
  };

  ReferenceTranscript out;
  WhisperTranscript& transcript = out.transcript;
  transcript.audioSeconds = static_cast<double>(samples.size()) / kSampleRate;
  transcript.language =
      detectLanguage(network, tokenizer, window(0, std::clamp<std::int64_t>(contentFrames, 1, kWindowFrames)));
  std::int64_t seek = 0;
  std::uint64_t windowIndex = 0;
  std::size_t promptResetSince = 0;
  while (seek < contentFrames) {
    const std::int64_t segmentSize = std::min(contentFrames - seek, kWindowFrames);
    const double timeOffset = static_cast<double>(seek * kHopLength) / kSampleRate;
    const std::vector<double> features = window(seek, segmentSize);
    // Points into out.tokens, whose buffer may move at the insert below, so it must not be used
    // after that.
    const std::span<const std::int32_t> prompt = std::span(out.tokens).subspan(promptResetSince);
    WhisperDecodingResult result;
    for (float temperature : kTemperatures) {
      // Every temperature of a window starts from the same seed; the next window gets another.
      result = decodeWindow(network, task, features, engine.dims().nTextCtx, transcript.language, prompt, temperature,
                            seed + windowIndex * kSeedStep);
      // Text that is too repetitive or too improbable is tried again, unless the window is
      // probably silent. After the last temperature the result stands as it is.
      const bool retry = (result.compressionRatio > kCompressionRatioThreshold || result.avgLogProb < kLogProbThreshold) &&
                         !(result.noSpeechProb > kNoSpeechThreshold);
      if (!retry) break;
    }
    // Counted before the silence skip, so a skipped window still uses up its seed.
    ++windowIndex;
    if (result.noSpeechProb > kNoSpeechThreshold && result.avgLogProb <= kLogProbThreshold) {
      seek += segmentSize;
      continue;
    }
    const WhisperEngine::WindowSegments segments = engine.segmentsOf(result.tokens, timeOffset, segmentSize);
    // An advance of 0 falls back to the whole window, otherwise the loop would not end.
    seek += segments.advance > 0 ? segments.advance : segmentSize;
    for (const auto& candidate : segments.candidates) {
      std::vector<std::int32_t> text;
      for (std::int32_t id : candidate.tokens)
        if (id < tokenizer.eot()) text.push_back(id);
      std::string words = trimmed(tokenizer.decode(text));
      // A dropped segment's tokens are left out as well, so they reach neither the prompt nor the
      // final text.
      if (candidate.start == candidate.end || words.empty()) continue;
      transcript.segments.push_back({candidate.start, std::min(candidate.end, transcript.audioSeconds), std::move(words)});
      out.tokens.insert(out.tokens.end(), candidate.tokens.begin(), candidate.tokens.end());
    }
    // Later windows no longer see the text up to here as their prompt, but it stays in the
    // transcript.
    if (result.temperature > kPromptResetTemperature) promptResetSince = out.tokens.size();
  }
  std::vector<std::int32_t> text;
  for (std::int32_t id : out.tokens)
    if (id < tokenizer.eot()) text.push_back(id);
  transcript.text = trimmed(tokenizer.decode(text));
  return out;
}

}  // namespace tolvane::whisper::test_model
