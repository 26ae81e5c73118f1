// Loading, growing and validating the two dictionaries.
#include "packages/voxmere/lexora/lexicon.h"

#include "packages/voxmere/lexora/tables.h"
#include "packages/voxmere/lexora/text.h"
#include "platform/json/strict_json.h"

#include <nlohmann/json.hpp>

namespace tolvane::voxmere::lexora {
namespace {

// Lexicon files are a few megabytes; anything far larger is not one of ours.
constexpr std::uintmax_t kMaxLexiconBytes = 256ull << 20;

using nlohmann::json;

// Reads a gold file straight into the word map: one string per word, or an
// object of tag keys to strings (null members dropped). Any other shape is
// malformedResource(name); syntax errors are nlohmann's own.
class GoldReader : public nlohmann::json_sax<json> {
 public:
  GoldReader(std::vector<std::pair<std::string, LexiconValue>>& out, std::string name)
      : out_(out), name_(std::move(name)) {}

  bool null() override {
    if (depth_ == 2) {
      key_.clear();
      return true;
    }
    return malformed();
  }
  bool boolean(bool) override { return malformed(); }
  bool number_integer(number_integer_t) override { return malformed(); }
  bool number_unsigned(number_unsigned_t) override { return malformed(); }
  bool number_float(number_float_t, const string_t&) override { return malformed(); }
  bool binary(binary_t&) override { return malformed(); }
  bool string(string_t& value) override {
    if (depth_ == 1) {
      out_.emplace_back(text::nfc(word_), LexiconValue(std::move(value)));
      return true;
    }
    if (depth_ == 2) {
      variants_.insert_or_assign(std::move(key_), std::move(value));
      return true;
    }
    return malformed();
  }
  bool start_object(std::size_t elements) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      variants_.clear();
      depth_ = 2;
      return true;
    }
    return malformed();
  }
  bool key(string_t& value) override {
    if (depth_ == 1) {
      word_ = std::move(value);
    } else {
      key_ = std::move(value);
    }
    return true;
  }
  bool end_object() override {
    if (depth_ == 2) {
      out_.emplace_back(text::nfc(word_), LexiconValue(std::move(variants_)));
      variants_ = {};
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return malformed(); }
  bool end_array() override { return malformed(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Pass the parser's own error through, as a DOM parse would throw it.
    if (auto* parse = dynamic_cast<const json::parse_error*>(&error)) throw *parse;
    if (auto* other = dynamic_cast<const json::out_of_range*>(&error)) throw *other;
    throw LexiconError(LexiconError::Kind::malformedResource, name_);
  }

 private:
  bool malformed() { throw LexiconError(LexiconError::Kind::malformedResource, name_); }

  std::vector<std::pair<std::string, LexiconValue>>& out_;
  std::string name_;
  int depth_ = 0;
  std::string word_;
  std::string key_;
  GoldVariants variants_;
};

// Strict decoding of a silver file as a map from string to string: the
// decoder's own error (tolvane::json::JsonError) for anything else,
// repeated keys included.
class SilverReader : public nlohmann::json_sax<json> {
 public:
  using Kind = tolvane::json::JsonError::Kind;
  explicit SilverReader(std::vector<std::pair<std::string, std::string>>& out) : out_(out) {}

  bool null() override { return wrong("null"); }
  bool boolean(bool) override { return wrong("a Boolean"); }
  bool number_integer(number_integer_t) override { return wrong("a number"); }
  bool number_unsigned(number_unsigned_t) override { return wrong("a number"); }
  bool number_float(number_float_t, const string_t&) override { return wrong("a number"); }
  bool binary(binary_t&) override { return wrong("binary data"); }
  bool string(string_t& value) override {
    if (depth_ != 1) return wrong("a string");
    out_.emplace_back(text::nfc(word_), std::move(value));
    return true;
  }
  bool start_object(std::size_t elements) override {
    if (depth_ != 0) return wrong("an object");
    depth_ = 1;
    return true;
  }
  bool key(string_t& value) override {
    word_ = std::move(value);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return wrong("an array"); }
  bool end_array() override { return wrong("an array"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    throw tolvane::json::JsonError(Kind::syntax, "", error.what());
  }

 private:
  bool wrong(const char* what) {
    throw tolvane::json::JsonError(Kind::wrongType, depth_ == 0 ? "" : word_,
                                   std::string(depth_ == 0 ? "expected an object, got " : "expected a string, got ") +
                                       what);
  }

  std::vector<std::pair<std::string, std::string>>& out_;
  int depth_ = 0;
  std::string word_;
};

std::filesystem::path requireResource(const ResourceBundle& bundle, const std::string& name) {
  auto path = bundle.find(name, "json");
  if (!path) throw LexiconError(LexiconError::Kind::missingResource, name);
  return *path;
}

std::vector<std::pair<std::string, LexiconValue>> loadLexicon(const ResourceBundle& bundle, const std::string& name) {
  const std::string data = readResource(requireResource(bundle, name), kMaxLexiconBytes);
  std::vector<std::pair<std::string, LexiconValue>> result;
  GoldReader reader(result, name);
  json::sax_parse(data, &reader);
  return result;
}

// Builds the dictionary from a file's entries and adds capitalisation
// variants: paris also answers to Paris, Paris to paris. A word of the file
// always wins over a variant of another word. The map is filled once, with
// room for the variants reserved up front, since this runs over ~100k words.
template <class Value, class OnRepeat>
WordMap<Value> growDictionary(std::vector<std::pair<std::string, Value>> entries, OnRepeat onRepeat) {
  WordMap<Value> grown;
  grown.reserve(entries.size() * 2);
  std::vector<typename WordMap<Value>::value_type*> words;
  words.reserve(entries.size());
  for (auto& [key, value] : entries) {
    auto [it, inserted] = grown.try_emplace(std::move(key), std::move(value));
    if (!inserted) {
      onRepeat(it->first, it->second, value);
      continue;
    }
    words.push_back(&*it);
  }
  for (auto* word : words) {
    const std::string& key = word->first;
    if (text::characterCount(key) < 2) continue;
    std::string lowered = text::lower(key);
    if (key == lowered) {
      auto first = text::firstCharacter(key);
      std::string variant = text::upper(first) + key.substr(first.size());
      if (variant != key) grown.try_emplace(std::move(variant), word->second);
    } else if (key == text::title(lowered)) {
      grown.try_emplace(std::move(lowered), word->second);
    }
  }
  return grown;
}

void checkVocabulary(const std::string& phonemes, const CharSet& vocab) {
  for (char32_t c : text::scalars(phonemes)) {
    if (!vocab.contains(c)) throw LexiconError(LexiconError::Kind::invalidPhoneme, phonemes);
  }
}

void validate(const WordMap<LexiconValue>& golds, bool british) {
  const CharSet& vocab = british ? gbVocab() : usVocab();
  for (const auto& [word, value] : golds) {
    if (const auto* single = std::get_if<std::string>(&value)) {
      checkVocabulary(*single, vocab);
      continue;
    }
    const auto& variants = std::get<GoldVariants>(value);
    if (variants.empty() || !variants.count("DEFAULT")) {
      throw LexiconError(LexiconError::Kind::malformedResource, "DEFAULT missing");
    }
    for (const auto& [tag, phonemes] : variants) checkVocabulary(phonemes, vocab);
  }
}

}  // namespace

LexiconError::LexiconError(Kind kind, std::string text)
    : DomainError(kDomain, static_cast<int>(kind), text), kind_(kind), text_(std::move(text)) {}

const ResourceBundle& installedBundle(bool british) {
  const auto& bundle = moduleBundle();
  // An installation without the bundle is reported, not fatal: the caller
  // (a worker of the compute service) ends the job with this error.
  if (!bundle) throw LexiconError(LexiconError::Kind::missingResource, british ? "gb_gold" : "us_gold");
  return *bundle;
}

Lexicon::Lexicon(bool british) : Lexicon(british, installedBundle(british)) {}

Lexicon::Lexicon(bool british, const ResourceBundle& bundle) : british_(british) {
  // A repeated word in a gold file: the later value wins, as a JSON object read keeps it.
  golds_ = growDictionary(loadLexicon(bundle, british ? "gb_gold" : "us_gold"),
                          [](const std::string&, LexiconValue& kept, LexiconValue& repeated) { kept = std::move(repeated); });
  const std::string silverName = british ? "gb_silver" : "us_silver";
  const std::string data = readResource(requireResource(bundle, silverName), kMaxLexiconBytes);
  std::vector<std::pair<std::string, std::string>> silvers;
  SilverReader reader(silvers);
  nlohmann::json::sax_parse(data, &reader);
  silvers_ = growDictionary(std::move(silvers), [](const std::string& word, const std::string&, const std::string&) {
    throw tolvane::json::JsonError(tolvane::json::JsonError::Kind::duplicateKey, word, "duplicate key");
  });
  validate(golds_, british);
}

const LexiconValue* Lexicon::gold(std::string_view key) const {
  auto it = golds_.find(key);
  return it == golds_.end() ? nullptr : &it->second;
}

const std::string* Lexicon::silver(std::string_view key) const {
  auto it = silvers_.find(key);
  return it == silvers_.end() ? nullptr : &it->second;
}

std::optional<std::string> Lexicon::goldString(std::string_view key) const {
  const LexiconValue* value = gold(key);
  if (!value) return std::nullopt;
  if (const auto* single = std::get_if<std::string>(value)) return *single;
  const auto& variants = std::get<GoldVariants>(*value);
  auto it = variants.find("DEFAULT");
  if (it == variants.end()) return std::nullopt;
  return it->second;
}

}  // namespace tolvane::voxmere::lexora
