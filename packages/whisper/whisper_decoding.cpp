/*
 * Decodes one encoded window into tokens, text and quality measures. decode builds the prompt with
 * initialTokens, runs the decoder over it once, then feeds back one token per step. On each step
 * applyFilters enforces the token rules on the logits and returns their normaliser, and argmax or
 * sample picks the next id. openLogits tells the decoder which ids those same rules could leave
 * open, so the two must change together. The generator and the decoder cache live inside a single
 * decode call.
 */
#include "packages/whisper/whisper_decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>


namespace tolvane::whisper {
namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// Clamping the end lets callers pass bounds beyond the vocabulary, and an empty or inverted range
// changes nothing.
void suppressFrom(std::vector<float>& logits, std::size_t from, std::size_t to) {
  to = std::min(to, logits.size());
  for (std::size_t i = from; i < to; ++i) logits[i] = kNegativeInfinity;
}

}  // namespace

std::string trimmed(std::string_view text) {
  // The unsigned parameter keeps UTF-8 bytes above 127 from turning negative. The range from tab
  // to carriage return also covers line feed, vertical tab and form feed, independent of the
  // locale.
  const auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t first = 0, last = text.size();
  while (first < last && isSpace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && isSpace(static_cast<unsigned char>(text[last - 1]))) --last;
  return std::string(text.substr(first, last - first));
}

std::uint64_t SplitMix64::next() {
  // The state is a plain counter stepped by an odd constant, so it visits all 2^64 values before
  // repeating. The shifts and multiplications below only mix the output and are never written
  // back.
  state_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

WhisperDecodingTask::WhisperDecodingTask(std::shared_ptr<const WhisperModel> model, WhisperTokenizer tokenizer)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {
  suppress_ = tokenizer_.nonSpeechTokens();
  const WhisperTokenizer& t = tokenizer_;
  suppress_.insert(suppress_.end(), {t.transcribe(), t.translate(), t.sot(), t.sotPrev(), t.sotLM(), t.noSpeech()});
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(suppress_.begin(), suppress_.end());
  suppress_.erase(std::unique(suppress_.begin(), suppress_.end()), suppress_.end());
}

float WhisperDecodingTask::logSumExp(std::span<const float> x) { return whisper::logSumExp(x); }

// Ties go to the lowest index. An empty span gives 0, which is then not a valid index.
std::size_t WhisperDecodingTask::argmax(std::span<const float> x) {
  return static_cast<std::size_t>(std::max_element(x.begin(), x.end()) - x.begin());
}

// Walks the cumulative distribution until it reaches a uniform draw. With logits {0, -inf, 0} and
// a draw of 0.7, the running sum is 0.5 at index 0 and 1.0 at index 2, so 2 is returned. The
// temperature divides the logits and must not be zero; decode sends zero to argmax instead.
std::size_t WhisperDecodingTask::sample(std::span<const float> logits, float temperature, SplitMix64& generator) {
  std::vector<float> scaled(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) scaled[i] = logits[i] / temperature;
  const float lse = logSumExp(scaled);
  const double u = generator.nextUnit();
  double running = 0;
  std::size_t lastFinite = 0;
  for (std::size_t i = 0; i < scaled.size(); ++i) {
    // Without this skip, a draw of exactly 0 would satisfy the comparison at a suppressed first
    // id.
    if (!std::isfinite(scaled[i])) continue;
    lastFinite = i;
    running += std::exp(static_cast<double>(scaled[i] - lse));
    if (u <= running) return i;
  }
  // Rounding can leave the total just under 1 and below the draw, so the last id that was allowed
  // stands in.
  return lastFinite;
}

double WhisperDecodingTask::compressionRatio(std::string_view text) {
  if (text.empty()) return 0;
  z_stream stream{};
  // Negative window bits ask zlib for a raw DEFLATE stream without header or checksum; the 6 added
  // in the ratio is the size of those two parts.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  // deflateBound needs the initialised stream, and a buffer of this size lets a single deflate
  // call with Z_FINISH complete.
  std::vector<unsigned char> out(deflateBound(&stream, static_cast<uLong>(text.size())) + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const auto length = static_cast<double>(stream.total_out);
  deflateEnd(&stream);
  // A failed compression reports 0, which lies below the engine's repetition threshold and so does
  // not cause a retry by itself.
  if (result != Z_STREAM_END || length == 0) return 0;
  return static_cast<double>(text.size()) / (length + 6.0);
}

std::int32_t WhisperDecodingTask::maxInitialTimestampIndex() const {
  // One timestamp step lasts 30 s divided by the audio positions, and the first timestamp may be
  // at most 1.0 s. With 1,500 positions a step is 0.02 s, so the index is 50.
  return static_cast<std::int32_t>(std::round(1.0 / (30.0 / static_cast<double>(model_->dims().nAudioCtx))));
}

// Runs a fresh decoder on the start token alone and compares the logits of the language tokens
// only. Ties keep the earlier token.
std::string WhisperDecodingTask::detectLanguage(const AudioFeatures& features) const {
  WhisperModel::Decoder decoder(model_, features);
  const std::int32_t sot = tokenizer_.sot();
  const std::int64_t row = 0;
  const std::vector<float> logits = decoder.step(std::span(&sot, 1), std::span(&row, 1)).front();
  std::int32_t best = -1;
  float bestLogit = kNegativeInfinity;
  for (std::int32_t token : tokenizer_.allLanguageTokens()) {
    if (static_cast<std::size_t>(token) >= logits.size()) break;
    if (best < 0 || logits[static_cast<std::size_t>(token)] > bestLogit) {
      best = token;
      bestLogit = logits[static_cast<std::size_t>(token)];
    }
  }
  // Language tokens directly follow the start token in the order of the code table, so sot + 1
  // maps to index 0. If no candidate was found, best is still -1 and the result is "en".
  const std::int32_t index = best - sot - 1;
  if (best < 0 || index < 0 || index >= tokenizer_.numLanguages()) return "en";
  return std::string(whisperLanguageCodes()[static_cast<std::size_t>(index)]);
}

std::vector<std::int32_t> WhisperDecodingTask::initialTokens(std::string_view language,
                                                             std::span<const std::int32_t> prompt) const {
  const std::int32_t languageToken = tokenizer_.languageToken(language);
  std::vector<std::int32_t> tokens;
  if (!prompt.empty()) {
    // A context of 448 keeps the last 223 prompt tokens, which with sotPrev fill half of it. The
    // clamp keeps a tiny context from producing a negative count.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(model_->dims().nTextCtx / 2 - 1, 0));
    tokens.push_back(tokenizer_.sotPrev());
    const std::size_t from = prompt.size() > keep ? prompt.size() - keep : 0;
    tokens.insert(tokens.end(), prompt.begin() + static_cast<std::ptrdiff_t>(from), prompt.end());
  }
  tokens.insert(tokens.end(), {tokenizer_.sot(), languageToken, tokenizer_.transcribe()});
  return tokens;
}

// The range may be wider than what applyFilters finally allows, but never narrower, because ids
// outside it arrive as minus infinity. With a maximum initial index of 50, an empty `sampled`
// opens the 51 ids from begin to begin + 50.
LogitRange WhisperDecodingTask::openLogits(std::span<const std::int32_t> sampled,
                                                         std::int64_t vocabulary) const {
  const std::int32_t begin = tokenizer_.timestampBegin();
  if (sampled.empty()) return {begin, std::min<std::int64_t>(vocabulary, begin + maxInitialTimestampIndex() + 1)};
  // A timestamp after text: another timestamp or the end, nothing else.
  if (sampled.back() >= begin && sampled.size() >= 2 && sampled[sampled.size() - 2] < begin)
    return {tokenizer_.eot(), vocabulary};
  return {0, vocabulary};
}

float WhisperDecodingTask::applyFilters(std::vector<float>& logits, std::span<const std::int32_t> sampled,
                                        std::span<const std::int32_t> blankTokens) const {
  const WhisperTokenizer& t = tokenizer_;
  const auto set = [&](std::int32_t id) {
    if (id >= 0 && static_cast<std::size_t>(id) < logits.size()) logits[static_cast<std::size_t>(id)] = kNegativeInfinity;
  };
  const auto begin = static_cast<std::size_t>(t.timestampBegin());
  if (sampled.empty())
    for (std::int32_t id : blankTokens) set(id);
  for (std::int32_t id : suppress_) set(id);
  set(t.noTimestamps());

  const bool lastIsTimestamp = !sampled.empty() && sampled.back() >= t.timestampBegin();
  // A lone first timestamp counts as a completed pair, so text or the end must follow it. After
  // text and one timestamp the pair is still open, and text is closed off instead.
  const bool penultimateIsTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= t.timestampBegin();
  if (lastIsTimestamp) {
    if (penultimateIsTimestamp) suppressFrom(logits, begin, logits.size());
    else suppressFrom(logits, 0, static_cast<std::size_t>(t.eot()));
  }
  for (auto it = sampled.rbegin(); it != sampled.rend(); ++it) {
    if (*it < t.timestampBegin()) continue;
    // Timestamps may not go backwards. After begin + 5 and text, the next must be at least begin +
    // 6; after text and begin + 9, begin + 9 itself stays open so that it can close the pair.
    const auto bound = static_cast<std::size_t>(lastIsTimestamp && !penultimateIsTimestamp ? *it : *it + 1);
    suppressFrom(logits, begin, bound);
    break;
  }
  if (sampled.empty()) {
    suppressFrom(logits, 0, begin);
    suppressFrom(logits, begin + static_cast<std::size_t>(maxInitialTimestampIndex()) + 1, logits.size());
  }
  if (begin > 0 && begin <= logits.size()) {
    const std::span<const float> all(logits);
    // Compares all timestamps together with the single best id below them. 1,500 timestamps at
    // logit 0 sum to about 7.3 and beat a text token at 1, although each one alone would lose.
    const float g = logSumExp(all);
    const float ts = logSumExp(all.subspan(begin));
    const float m = begin > 0 ? *std::max_element(logits.begin(), logits.begin() + static_cast<std::ptrdiff_t>(begin))
                              : kNegativeInfinity;
    // With the text suppressed, what is left is the timestamps: the same
    // values in the same order, so the same sum.
    if (ts - g > m - g) {
      suppressFrom(logits, 0, begin);
      return ts;
    }
    return g;
  }
  return logSumExp(logits);
}

WhisperDecodingResult WhisperDecodingTask::decode(const AudioFeatures& features, std::string_view language,
                                                  std::span<const std::int32_t> prompt, float temperature,
                                                  std::uint64_t seed, const Checkpoint& checkpoint) const {
  std::vector<std::int32_t> tokens = initialTokens(language, prompt);
  const std::size_t sampleBegin = tokens.size();
  const auto sotIndex = static_cast<std::int64_t>(
      std::find(tokens.begin(), tokens.end(), tokenizer_.sot()) - tokens.begin());
  const std::vector<std::int32_t> space = tokenizer_.encode(" ");
  std::vector<std::int32_t> blank = space;
  blank.push_back(tokenizer_.eot());

  SplitMix64 generator(seed);
  const std::int64_t textCtx = model_->dims().nTextCtx;
  const std::int64_t sampleLen = textCtx / 2;
  WhisperModel::Decoder decoder(model_, features);
  WhisperDecodingResult result;
  // Stays NaN if no step runs; the first step replaces it.
  result.noSpeechProb = std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  for (std::int64_t step = 0; step < sampleLen; ++step) {
    // A long prompt plus half a context of samples can pass the limit: with 448, 227 initial
    // tokens and 224 samples would make 451.
    if (static_cast<std::int64_t>(tokens.size()) > textCtx) break;
    if (checkpoint) checkpoint();
    std::vector<float> logits;
    if (step == 0) {
      // One pass yields both the start-token row, for the no-speech probability, and the last row,
      // for the first sample. No range is given because that probability is normalised over the
      // unfiltered vocabulary.
      const std::int64_t rows[] = {sotIndex, static_cast<std::int64_t>(tokens.size()) - 1};
      std::vector<std::vector<float>> out = decoder.step(tokens, rows);
      const std::vector<float>& atSot = out[0];
      const float lse = logSumExp(atSot);
      const auto noSpeech = static_cast<std::size_t>(tokenizer_.noSpeech());
      result.noSpeechProb = noSpeech < atSot.size() ? std::exp(static_cast<double>(atSot[noSpeech] - lse)) : 0.0;
      logits = std::move(out[1]);
    } else {
      const std::int64_t row = 0;
      const LogitRange open = openLogits(std::span(tokens).subspan(sampleBegin), model_->dims().nVocab);
      // The decoder keeps the earlier positions, so only the newest token is fed and its row is 0.
      logits = std::move(decoder.step(std::span(&tokens.back(), 1), std::span(&row, 1), open).front());
    }
    const float lse = applyFilters(logits, std::span(tokens).subspan(sampleBegin), blank);
    const std::size_t token = temperature == 0.0f ? argmax(logits) : sample(logits, temperature, generator);
    // Uses the filtered logits before temperature scaling, so averages from different temperatures
    // stay comparable.
    sum += static_cast<double>(logits[token] - lse);
    tokens.push_back(static_cast<std::int32_t>(token));
    if (static_cast<std::int32_t>(token) == tokenizer_.eot()) break;
  }

  const auto sampled = std::span(tokens).subspan(sampleBegin);
  const auto end = std::find(sampled.begin(), sampled.end(), tokenizer_.eot());
  result.tokens.assign(sampled.begin(), end);
  std::vector<std::int32_t> textTokens;
  for (std::int32_t id : result.tokens)
    if (id < tokenizer_.eot()) textTokens.push_back(id);
  result.text = trimmed(tokenizer_.decode(textTokens));
  // The extra one counts the end token, whose log-probability is in the sum although it is cut
  // from the tokens: three tokens and an end divide by four.
  result.avgLogProb = sum / static_cast<double>(result.tokens.size() + 1);
  result.compressionRatio = compressionRatio(result.text);
  result.temperature = temperature;
  return result;
}

}  // namespace tolvane::whisper
