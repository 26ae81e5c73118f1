/*
 * Loads a model folder into an engine and transcribes recordings of any length window by window.
 * load validates the configuration before it reads weights, then builds the tokenizer and the
 * decoding task around one shared model. transcribe computes a single spectrogram, detects the
 * language on the first window, and then repeats encoding, decoding with rising temperatures, and
 * segmentsOf, whose advance decides where the next window starts. Tokens of accepted segments
 * collect in one list that supplies both the next prompt and the final text.
 */
#include "packages/whisper/whisper_engine.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include "packages/whisper/whisper_audio.h"
#include "platform/json/strict_json.h"

namespace tolvane::whisper {

WhisperEngineError::WhisperEngineError(Kind kind, const std::string& description)
    : DomainError(kDomain, static_cast<int>(kind), description), kind_(kind) {}

namespace {

using Kind = WhisperEngineError::Kind;

// The size limits are compared with the file size before a buffer of that size is allocated.
constexpr std::uintmax_t kConfigMaxBytes = 1 << 20;
constexpr std::uintmax_t kVocabularyMaxBytes = 16 << 20;
constexpr std::int64_t kMaximumDimension = 1 << 20;
// Subtracted from the vocabulary size, this gives the number of languages: 51,865 gives 99 and
// 51,866 gives 100.
constexpr int kAudioLanguagesBase = 51'766;

[[noreturn]] void missing(const std::string& name) {
  throw WhisperEngineError(Kind::missingFile, "The Whisper model is missing " + name);
}
// Being [[noreturn]] lets readConfig end in its catch block without returning a value.
[[noreturn]] void invalidConfig(const std::string& why) {
  throw WhisperEngineError(Kind::invalidConfig, "The Whisper model configuration is invalid: " + why);
}

// Accepts two key layouts and maps both to the same dimensions. JSON errors, such as an absent key
// or a wrong type, become invalidConfig with the parser's message; the errors thrown by `missing`
// and `invalidConfig` inside the try block are not JsonError and pass through unchanged.
WhisperDimensions readConfig(const std::filesystem::path& directory) {
  const std::filesystem::path file = directory / "config.json";
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  // The file_size error is tested first because is_regular_file overwrites the same variable.
  if (error || !std::filesystem::is_regular_file(file, error)) missing("config.json");
  if (size > kConfigMaxBytes) invalidConfig("larger than 1 MiB");
  std::ifstream in(file, std::ios::binary);
  if (!in) missing("config.json");
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  // A file that yields fewer bytes than its reported size is treated as missing instead of being
  // parsed half-filled.
  if (in.gcount() != static_cast<std::streamsize>(size)) missing("config.json");
  try {
    const json::Json config = json::parse(text);
    // Each dimension must lie between 1 and 2^20, which also keeps the multiplication by four
    // below far from overflow.
    const auto dim = [&](std::string_view key) {
      const auto v = json::asInt<std::int64_t>(json::required(config, key), key);
      if (v < 1 || v > kMaximumDimension) invalidConfig(std::string(key) + " out of range");
      return v;
    };
    // The presence of d_model alone selects this layout.
    if (json::optional(config, "d_model")) {
      // The transformers library's configuration: the same network, other names.
      if (dim("encoder_ffn_dim") != 4 * dim("d_model") || dim("decoder_ffn_dim") != 4 * dim("d_model"))
        invalidConfig("feed-forward width other than four times the state");
      if (const json::Json* act = json::optional(config, "activation_function");
          act && json::asString(*act, "activation_function") != "gelu")
        invalidConfig("activation other than GELU");
      if (const json::Json* scale = json::optional(config, "scale_embedding");
          scale && json::asBool(*scale, "scale_embedding"))
        invalidConfig("scaled embeddings");
      // The values are positional and must follow the field order of WhisperDimensions. d_model
      // appears twice because encoder and decoder share one width here.
      return WhisperDimensions{dim("num_mel_bins"),       dim("max_source_positions"), dim("d_model"),
                               dim("encoder_attention_heads"), dim("encoder_layers"),     dim("vocab_size"),
                               dim("max_target_positions"), dim("d_model"),            dim("decoder_attention_heads"),
                               dim("decoder_layers")};
    }
    WhisperDimensions d{dim("n_mels"),   dim("n_audio_ctx"), dim("n_audio_state"), dim("n_audio_head"),
                        dim("n_audio_layer"), dim("n_vocab"),     dim("n_text_ctx"),    dim("n_text_state"),
                        dim("n_text_head"),   dim("n_text_layer")};
    if (const json::Json* q = json::optional(config, "quantization")) {
      json::asObject(*q, "quantization");
      const auto groupSize = json::asInt<std::int64_t>(json::required(*q, "group_size"), "quantization.group_size");
      const auto bits = json::asInt<std::int64_t>(json::required(*q, "bits"), "quantization.bits");
      // The array library reads affine groups of 64; the bit width comes from
      // each layer's shapes.
      if (groupSize != 64 || bits < 2 || bits > 8) invalidConfig("unsupported quantization");
    }
    return d;
  } catch (const json::JsonError& e) {
    invalidConfig(e.what());
  }
}

// Reads a whole file after checking its size against `limit`. An unreadable or short file counts
// as missing, an oversized one as invalid configuration.
std::string readBounded(const std::filesystem::path& file, std::uintmax_t limit) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) missing(file.filename().string());
  if (size > limit) invalidConfig(file.filename().string() + " is too large");
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  if (in.gcount() != static_cast<std::streamsize>(size)) missing(file.filename().string());
  return text;
}

std::filesystem::path firstWeightsFile(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // An error ends the walk quietly, so a folder that cannot be listed is reported as having no
  // weights.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The suffix is 12 characters long, so a file named only ".safetensors" does not count.
    if (name.size() > 12 && name.ends_with(".safetensors")) names.push_back(name);
  }
  if (names.empty()) missing("*.safetensors");
  // Directory order is unspecified; sorting makes the choice the same on every machine.
  std::sort(names.begin(), names.end());
  return directory / names.front();
}

}  // namespace

WhisperEngine::WhisperEngine(std::shared_ptr<const WhisperModel> model, WhisperDecodingTask decoding)
    : model_(std::move(model)), decoding_(std::move(decoding)) {}

// The checks run from cheap to costly, so a bad configuration or a missing file is reported before
// the weights are read.
std::shared_ptr<WhisperEngine> WhisperEngine::load(const std::filesystem::path& modelDirectory) {
  const WhisperDimensions dims = readConfig(modelDirectory);
  // A vocabulary of 51,864 is one short of the minimum and is refused.
  if (dims.nVocab < kMinimumVocabulary) invalidConfig("only multilingual vocabularies are accepted");
  // Language tokens beyond the table of 100 codes could never be named.
  if (dims.nVocab - kAudioLanguagesBase > static_cast<std::int64_t>(whisperLanguageCodes().size()))
    invalidConfig("the vocabulary has more languages than the language table");
  const std::filesystem::path weights = firstWeightsFile(modelDirectory);
  const std::filesystem::path rankFile = modelDirectory / "multilingual.tiktoken";
  const std::filesystem::path vocabularyFile = modelDirectory / "vocab.json";
  std::error_code error;
  // The rank file wins when both files exist; vocab.json is converted to rank text only without
  // it.
  const bool ranks = std::filesystem::is_regular_file(rankFile, error);
  if (!ranks && !std::filesystem::is_regular_file(vocabularyFile, error)) missing("multilingual.tiktoken");
  std::shared_ptr<const WhisperModel> model;
  try {
    // Only std::invalid_argument is translated to invalidConfig; other load errors reach the
    // caller with their own type.
    model = WhisperModel::load(dims, weights);
  } catch (const std::invalid_argument& e) {
    invalidConfig(e.what());
  }
  const int languages = static_cast<int>(dims.nVocab - kAudioLanguagesBase);
  WhisperTokenizer tokenizer = ranks ? WhisperTokenizer::fromRankFile(rankFile, languages)
                                     : WhisperTokenizer::fromRankText(WhisperTokenizer::rankTextFromVocabulary(
                                                                          readBounded(vocabularyFile, kVocabularyMaxBytes)),
                                                                      languages);
  // The filters write every special and timestamp id into the logits.
  if (tokenizer.timestampBegin() + 1'500 >= dims.nVocab)
    invalidConfig("the rank file leaves no room for the special and timestamp tokens");
  // The shared pointer is copied here, not moved, because the next line still hands it to the
  // engine. Both then refer to one model.
  WhisperDecodingTask decoding(model, std::move(tokenizer));
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<WhisperEngine>(new WhisperEngine(std::move(model), std::move(decoding)));
}

// Copies `frames` frames starting at frame `first` into a full-size window. The caller must keep
// `frames` within kWindowFrames and the range inside `mel`.
AudioFeatures WhisperEngine::encodeWindow(const std::vector<float>& mel, std::int64_t nMels, std::int64_t first,
                                          std::int64_t frames) const {
  // Zero frames (not the log-mel of silence) fill a short window.
  std::vector<float> window(static_cast<std::size_t>(kWindowFrames * nMels), 0.0f);
  // Values are stored frame by frame, so with 80 mel bins frame 3,000 starts at value 240,000.
  std::copy(mel.begin() + first * nMels, mel.begin() + (first + frames) * nMels, window.begin());
  return model_->encode(window);
}

// Splits the tokens wherever two timestamps stand side by side: the first ends a segment, the
// second starts the next. For [0.00, words, 12.00, 12.00, words] that makes one segment from 0 to
// 12 s and an advance of 1,200 frames. The trailing words are left out because the next window
// covers them again.
WhisperEngine::WindowSegments WhisperEngine::segmentsOf(std::span<const std::int32_t> tokens, double timeOffset,
                                                        std::int64_t segmentSize) const {
  const std::int32_t begin = decoding_.tokenizer().timestampBegin();
  // With 1,500 audio positions, one timestamp step spans 2 mel frames, or 0.02 s.
  const std::int64_t inputStride = kWindowFrames / model_->dims().nAudioCtx;
  const double timePrecision = static_cast<double>(inputStride * kHopLength) / kSampleRate;
  const auto isTimestamp = [&](std::int32_t t) { return t >= begin; };
  const std::size_t count = tokens.size();
  // Text followed by one closing timestamp means nothing is left unfinished, so the whole window
  // can be consumed.
  const bool singleTimestampEnding = count >= 2 && !isTimestamp(tokens[count - 2]) && isTimestamp(tokens[count - 1]);
  // Each cut is the index of the second timestamp of a pair, which is where the next stretch
  // begins.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (isTimestamp(tokens[i]) && isTimestamp(tokens[i + 1])) cuts.push_back(i + 1);

  WindowSegments out;
  if (!cuts.empty()) {
    // Makes the last stretch, which has no pair after it, a segment as well.
    if (singleTimestampEnding) cuts.push_back(count);
    std::size_t previous = 0;
    for (std::size_t cut : cuts) {
      const auto stretch = tokens.subspan(previous, cut - previous);
      out.candidates.push_back({timeOffset + (stretch.front() - begin) * timePrecision,
                                timeOffset + (stretch.back() - begin) * timePrecision,
                                {stretch.begin(), stretch.end()}});
      previous = cut;
    }
    // previous - 1 is the closing timestamp of the last complete stretch; its step count times the
    // stride gives mel frames.
    out.advance = singleTimestampEnding ? segmentSize : (tokens[previous - 1] - begin) * inputStride;
  } else {
    // Without a pair, the window becomes one segment. Its last timestamp sets the end, unless that
    // is 0.00, in which case the full duration stands.
    double duration = static_cast<double>(segmentSize * kHopLength) / kSampleRate;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
      if (!isTimestamp(*it)) continue;
      if (*it != begin) duration = (*it - begin) * timePrecision;
      break;
    }
    out.candidates.push_back({timeOffset, timeOffset + duration, {tokens.begin(), tokens.end()}});
    out.advance = segmentSize;
  }
  return out;
}

WhisperTranscript WhisperEngine::transcribe(std::span<const float> samples, std::uint64_t seed,
                                            const Checkpoint& checkpoint) const {
  if (samples.empty()) throw WhisperEngineError(Kind::emptyAudio, "The audio holds no samples");
  const WhisperTokenizer& tokenizer = decoding_.tokenizer();
  const std::int64_t nMels = model_->dims().nMels;
  const LogMel mel = logMelSpectrogram(samples, static_cast<int>(nMels), kSpectrogramPadding);
  // Takes off the 30 s of padding, which is there so that late windows still have frames behind
  // them.
  const std::int64_t contentFrames = mel.frames - kWindowFrames;
  // Audio shorter than one hop has no content frames, yet language detection needs at least one.
  // The loop below then never runs.
  const std::int64_t firstSize = std::clamp<std::int64_t>(contentFrames, 1, kWindowFrames);
  const AudioFeatures firstFeatures = encodeWindow(mel.values, nMels, 0, firstSize);

  WhisperTranscript transcript;
  transcript.language = decoding_.detectLanguage(firstFeatures);
  transcript.audioSeconds = static_cast<double>(samples.size()) / kSampleRate;

  std::int64_t seek = 0;
  std::uint64_t windowIndex = 0;
  std::vector<std::int32_t> allTokens;
  // Index into allTokens from which tokens still serve as prompt.
  std::size_t promptResetSince = 0;
  while (seek < contentFrames) {
    if (checkpoint) checkpoint();
    const std::int64_t segmentSize = std::min(contentFrames - seek, kWindowFrames);
    const double timeOffset = static_cast<double>(seek * kHopLength) / kSampleRate;
    // The first window was already encoded for language detection, so its features are reused.
    const AudioFeatures features = seek == 0 && segmentSize == firstSize
                                       ? firstFeatures
                                       : encodeWindow(mel.values, nMels, seek, segmentSize);
    const std::span<const std::int32_t> prompt = std::span(allTokens).subspan(promptResetSince);
    // Each window draws from its own seed, shared by all its temperatures. Seed 99 gives 99, then
    // 1,000,102; unsigned overflow simply wraps.
    const std::uint64_t windowSeed = seed + windowIndex * kSeedStep;

    WhisperDecodingResult result;
    // The reference stays valid because the outer vector grows only when the next window begins.
    std::vector<float>& tried = transcript.windowTemperatures.emplace_back();
    for (float temperature : kTemperatures) {
      tried.push_back(temperature);
      result = decoding_.decode(features, transcript.language, prompt, temperature, windowSeed, checkpoint);
      // Retries when the text is too repetitive or too improbable, unless the window is probably
      // silent. If every temperature fails, the result of the last one is kept.
      const bool retry = (result.compressionRatio > kCompressionRatioThreshold || result.avgLogProb < kLogProbThreshold) &&
                         !(result.noSpeechProb > kNoSpeechThreshold);
      if (!retry) break;
    }
    ++windowIndex;
    // Silence needs both signs: 0.7 with an average of -1.2 is skipped, while 0.7 with -0.5 is
    // still transcribed. A skipped window leaves the prompt as it was.
    if (result.noSpeechProb > kNoSpeechThreshold && result.avgLogProb <= kLogProbThreshold) {
      seek += segmentSize;
      continue;
    }
    const WindowSegments window = segmentsOf(result.tokens, timeOffset, segmentSize);
    // A window whose last complete timestamp is 0.00 would never move on.
    seek += window.advance > 0 ? window.advance : segmentSize;
    for (const auto& candidate : window.candidates) {
      std::vector<std::int32_t> textTokens;
      for (std::int32_t id : candidate.tokens)
        if (id < tokenizer.eot()) textTokens.push_back(id);
      std::string text = trimmed(tokenizer.decode(textTokens));
      // Dropped candidates also stay out of allTokens, and so out of the prompt and the final
      // text.
      if (candidate.start == candidate.end || text.empty()) continue;
      // Timestamps can point into the padding, so the end is cut to the length of the recording.
      transcript.segments.push_back({candidate.start, std::min(candidate.end, transcript.audioSeconds), std::move(text)});
      allTokens.insert(allTokens.end(), candidate.tokens.begin(), candidate.tokens.end());
    }
    // Text accepted at 0.6 or above, and everything before it, no longer prompts later windows,
    // but it stays in the transcript.
    if (result.temperature > kPromptResetTemperature) promptResetSince = allTokens.size();
  }
  // Decoding all tokens in one go keeps the spaces between segments, which trimming the individual
  // texts removed.
  std::vector<std::int32_t> textTokens;
  for (std::int32_t id : allTokens)
    if (id < tokenizer.eot()) textTokens.push_back(id);
  transcript.text = trimmed(tokenizer.decode(textTokens));
  return transcript;
}

}  // namespace tolvane::whisper
