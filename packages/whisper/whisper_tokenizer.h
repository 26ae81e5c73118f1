// The Whisper byte-level BPE tokenizer: the snapshot's rank file
// ("multilingual.tiktoken": base64 token bytes and rank per line), the special
// ids numbered after the ordinary tokens, the language table, and the
// non-speech symbols the decoder suppresses. Immutable after loading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/domain_error.h"

namespace tolvane::whisper {

class WhisperTokenizerError : public DomainError {
 public:
  static constexpr char kDomain[] = "MLXWhisperTokenizer.TokenizerError";
  enum class Kind { unsupportedLanguage = 1, invalidRankFile = 2 };
  WhisperTokenizerError(Kind kind, const std::string& description);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The 100 language codes in token order.
const std::vector<std::string_view>& whisperLanguageCodes();

class WhisperTokenizer {
 public:
  // Reads the rank file (at most 16 MiB) and numbers the specials after its
  // n tokens. Throws WhisperTokenizerError invalidRankFile for a format fault,
  // std::system_error when the file cannot be read. `numLanguages` is 0..100.
  static WhisperTokenizer fromRankFile(const std::filesystem::path& file, int numLanguages);
  // The same from the file's text.
  static WhisperTokenizer fromRankText(std::string_view text, int numLanguages);
  // The rank file's text for a byte-level vocabulary as the transformers
  // library publishes it (vocab.json: each byte spelt as one printable
  // character, the id as the rank): the ordinary tokens, those before
  // "<|endoftext|>". Throws invalidRankFile for malformed JSON, a character
  // outside the byte alphabet or no "<|endoftext|>".
  static std::string rankTextFromVocabulary(std::string_view vocabularyJson);

  std::int32_t eot() const { return n_; }
  std::int32_t sot() const { return n_ + 1; }
  std::int32_t translate() const { return n_ + numLanguages_ + 2; }
  std::int32_t transcribe() const { return n_ + numLanguages_ + 3; }
  std::int32_t sotLM() const { return n_ + numLanguages_ + 4; }
  std::int32_t sotPrev() const { return n_ + numLanguages_ + 5; }
  std::int32_t noSpeech() const { return n_ + numLanguages_ + 6; }
  std::int32_t noTimestamps() const { return n_ + numLanguages_ + 7; }
  std::int32_t timestampBegin() const { return n_ + numLanguages_ + 8; }
  int numLanguages() const { return numLanguages_; }
  std::int32_t ordinaryTokens() const { return n_; }

  // Throws unsupportedLanguage unless `code` is one of the first numLanguages codes.
  std::int32_t languageToken(std::string_view code) const;
  std::vector<std::int32_t> allLanguageTokens() const;
  // Sorted ascending, distinct.
  std::vector<std::int32_t> nonSpeechTokens() const;

  std::vector<std::int32_t> encode(std::string_view text) const;
  // Ordinary tokens only; invalid UTF-8 becomes U+FFFD.
  std::string decode(std::span<const std::int32_t> ids) const;

 private:
  std::vector<std::int32_t> bytePairEncode(std::string_view piece) const;
  const std::int32_t* rankOf(std::string_view bytes) const;

  std::int32_t n_ = 0;
  int numLanguages_ = 0;
  std::vector<std::string> tokenBytes_;
  std::map<std::string, std::int32_t, std::less<>> ranks_;
};

}  // namespace tolvane::whisper
