/*
 * Builds a Tokenizer from the parsed JSON of a tokenizer file, and fails with a message when the
 * file asks for a component type it does not know. Control runs from load to from_json, which
 * fills one object section by section. The model must come first and the normalizer before the
 * added tokens, because added ids are checked against the vocabulary and added texts may be run
 * through the normalizer. Normalizer, pre-tokenizer and decoder append steps in file order, and a
 * nested Sequence recurses into its own loader, so each ends up as one flat list.
 */
#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "engine/core/error.h"
#include "engine/core/text_file.h"
#include "engine/text/tokenizer.h"
#include "engine/text/tokenizer_text.h"
#include "engine/text/unicode.h"

namespace nerrin {
namespace {

constexpr const char* kMetaspace = "\xE2\x96\x81";  // U+2581

// The member as a bool when present and not null, else the fallback.
bool flag(const Json& json, const std::string& key, bool fallback) {
  const Json* member = json.find(key);
  if (member == nullptr || member->kind == Json::Kind::Null) return fallback;
  return member->as_bool();
}

// A member written as null counts as absent, so "dropout":null loads while "dropout":0.0 is
// refused.
bool present(const Json& json, const std::string& key) {
  const Json* member = json.find(key);
  return member != nullptr && member->kind != Json::Kind::Null;
}

// A pattern object is keyed by its kind, so a missing "String" key is how a Regex pattern is
// noticed here. The second argument only names the component in the message.
std::string string_pattern(const Json& json, const std::string& what) {
  const Json* text = json.at("pattern").find("String");
  if (text == nullptr) fail("nerrin: tokenizer: only String patterns are supported for " + what);
  return text->as_string();
}

// Far above any real vocabulary (a few hundred thousand tokens); a larger id
// is a broken file, and it would be a broken model's embedding row too.
constexpr std::int64_t kLargestTokenId = (std::int64_t{1} << 24) - 1;

// The range is checked in 64 bits before narrowing. An id of 2147483648 is therefore refused
// instead of turning into a negative 32-bit number; 16777215 is the largest id accepted.
std::int32_t token_id(const Json& value, const std::string& what) {
  const std::int64_t id = value.as_int();
  if (id < 0 || id > kLargestTokenId) {
    fail("nerrin: tokenizer: " + what + " has an id outside 0 to " + std::to_string(kLargestTokenId));
  }
  return static_cast<std::int32_t>(id);
}

Tokenizer::SplitBehavior split_behavior(const std::string& name) {
  using B = Tokenizer::SplitBehavior;
  if (name == "Removed") return B::Removed;
  if (name == "Isolated") return B::Isolated;
  if (name == "MergedWithPrevious") return B::MergedWithPrevious;
  if (name == "MergedWithNext") return B::MergedWithNext;
  if (name == "Contiguous") return B::Contiguous;
  // No return follows, so the function relies on fail not returning.
  fail("tokenizer: unsupported Split behavior '" + name + "'");
}

}  // namespace

Tokenizer Tokenizer::load(const std::string& path) { return from_json(Json::parse(read_text_file(path))); }

Tokenizer Tokenizer::from_json(const Json& root) {
  Tokenizer t;
  // -1 marks a byte without a token of its own. load_model overwrites only the entries whose byte
  // token is in the vocabulary.
  std::fill(std::begin(t.byte_ids_), std::end(t.byte_ids_), -1);
  t.load_model(root.at("model"));
  static const Json kNull;
  auto member = [&](const char* key) -> const Json& {
    const Json* value = root.find(key);
    return value == nullptr ? kNull : *value;
  };
  t.load_normalizer(member("normalizer"));
  t.load_pre_tokenizer(member("pre_tokenizer"));
  t.load_added_tokens(member("added_tokens"));
  t.load_post_processor(member("post_processor"));
  t.load_decoder(member("decoder"));
  return t;
}

void Tokenizer::load_model(const Json& model) {
  const std::string type = model.string_or("type", "BPE");
  if (type != "BPE") fail("nerrin: tokenizer: unsupported model '" + type + "'");
  // Null and the empty string both mean no affix and are accepted. A real affix cannot be
  // honoured, because the merge loop below looks up the plain concatenation of left and right.
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    if (present(model, key) && !model.at(key).as_string().empty()) {
      fail(std::string("nerrin: tokenizer: BPE ") + key + " is not supported");
    }
  }
  if (present(model, "dropout")) fail("nerrin: tokenizer: BPE dropout is not supported");
  // An absent key leaves the member at its default.
  if (const Json* v = model.find("byte_fallback")) byte_fallback_ = v->as_bool();
  if (const Json* v = model.find("fuse_unk")) fuse_unk_ = v->as_bool();
  if (const Json* v = model.find("ignore_merges")) ignore_merges_ = v->as_bool();

  const auto& vocab = model.at("vocab").as_object();
  vocabulary_.reserve(vocab.size());
  std::int32_t largest = -1;
  for (const auto& [text, value] : vocab) {
    const std::int32_t id = token_id(value, "vocabulary token '" + text + "'");
    vocabulary_.emplace(text, id);
    largest = std::max(largest, id);
  }
  // The table is told the highest id and the number of tokens separately, because ids may be
  // sparse: for ids 0, 1, 2 and 16777215 it gets 16777215 and 4. An empty vocabulary passes -1 and
  // 0.
  tokens_by_id_.reset(largest, vocab.size());
  // When two entries share an id, the first in byte order of their texts keeps it.
  for (const auto& [text, id] : vocab) tokens_by_id_.set_if_absent(vocabulary_.at(text), text);

  // Direct lookup for the characters that UTF-8 writes in one or two bytes, U+0000 to U+07FF,
  // hence 0x800 slots. -1 means the character is not a token.
  short_char_ids_.assign(0x800, -1);
  for (const auto& [text, id] : vocabulary_) {
    if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80) {
      short_char_ids_[static_cast<unsigned char>(text[0])] = id;
    } else if (text.size() == 2 && unicode::utf8_sequence_length(text, 0) == 2) {
      // The index is the code point: the bytes C3 A9 decode to U+00E9, slot 233. A two-byte
      // sequence cannot reach 0x800, so the index stays in range. A token of two ASCII letters has
      // the same size but fails the sequence length test above.
      std::size_t length = 0;
      short_char_ids_[unicode::decode_utf8_at(text, 0, &length)] = id;
    }
  }

  // A null unk_token leaves the unknown id unset. Added tokens are not loaded yet, so an unk_token
  // listed only among them fails here.
  if (const Json* unk = model.find("unk_token"); unk != nullptr && unk->kind == Json::Kind::String) {
    const auto it = vocabulary_.find(unk->string);
    if (it == vocabulary_.end()) fail("nerrin: tokenizer: unk_token is not in the vocabulary");
    unk_id_ = it->second;
  }

  // Byte tokens are spelled with two uppercase hex digits, so byte 65 is looked up as <0x41>. The
  // name takes six characters and a terminator, which fits the buffer.
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    const auto it = vocabulary_.find(name);
    if (it != vocabulary_.end()) byte_ids_[b] = it->second;
  }

  const auto& merges = model.at("merges").as_array();
  merges_.reserve(merges.size());
  // The position in the array is the merge's rank, and a lower rank is applied first, so the order
  // of this list decides how words are cut.
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const Json& element = merges[rank];
    std::string left;
    std::string right;
    // The string form splits at its first space, so the left token cannot contain one; further
    // spaces stay in the right token. The pair form has no such limit.
    if (element.kind == Json::Kind::String) {
      const std::size_t space = element.string.find(' ');
      if (space == std::string::npos) fail("nerrin: tokenizer: malformed merge '" + element.string + "'");
      left = element.string.substr(0, space);
      right = element.string.substr(space + 1);
    } else {
      const auto& pair = element.as_array();
      if (pair.size() != 2) fail("nerrin: tokenizer: malformed merge");
      left = pair[0].as_string();
      right = pair[1].as_string();
    }
    // Both parts and their concatenation must be tokens. With only a, b and ab in the vocabulary,
    // "a b" loads, while "b a" fails because "ba" is missing.
    const auto l = vocabulary_.find(left);
    const auto r = vocabulary_.find(right);
    const auto m = vocabulary_.find(left + right);
    if (l == vocabulary_.end() || r == vocabulary_.end() || m == vocabulary_.end()) {
      fail("nerrin: tokenizer: merge '" + left + " " + right + "' refers to tokens outside the vocabulary");
    }
    // The key is the pair of ids. A repeated pair replaces the earlier entry and so takes the
    // later, weaker rank.
    merges_.set(l->second, r->second, MergeTable::Merge{static_cast<std::int32_t>(rank), m->second});
  }
}

void Tokenizer::load_normalizer(const Json& json) {
  if (json.kind == Json::Kind::Null) return;
  const std::string& type = json.at("type").as_string();
  NormalizerStep step;
  if (type == "Sequence") {
    // The children push their own steps. Returning right after them keeps the still blank local
    // step out of the list.
    for (const Json& element : json.at("normalizers").as_array()) load_normalizer(element);
    return;
  } else if (type == "Replace") {
    step.kind = NormalizerStep::Replace;
    step.pattern = string_pattern(json, "Replace");
    step.content = json.at("content").as_string();
  } else if (type == "Prepend") {
    step.kind = NormalizerStep::Prepend;
    step.content = json.at("prepend").as_string();
  } else if (type == "NFC") {
    step.kind = NormalizerStep::NFC;
  } else {
    fail("tokenizer: unsupported normalizer '" + type + "'");
  }
  normalizers_.push_back(std::move(step));
}

void Tokenizer::load_pre_tokenizer(const Json& json) {
  if (json.kind == Json::Kind::Null) return;
  const std::string& type = json.at("type").as_string();
  PreTokenizerStep step;
  if (type == "Sequence") {
    for (const Json& element : json.at("pretokenizers").as_array()) load_pre_tokenizer(element);
    return;
  } else if (type == "Split") {
    step.kind = PreTokenizerStep::Split;
    if (flag(json, "invert", false)) fail("nerrin: tokenizer: inverted Split is not supported");
    const Json& pattern = json.at("pattern");
    // The regex is compiled while loading, so an unsupported pattern fails here and not during
    // encoding. Copies of the step share the one compiled object, which is const.
    if (const Json* regex = pattern.find("Regex")) {
      step.regex = std::make_shared<const Regex>(Regex::compile(regex->as_string()));
    } else {
      step.pattern = string_pattern(json, "Split");
      if (step.pattern.empty()) fail("nerrin: tokenizer: empty Split pattern");
    }
    step.behavior = split_behavior(json.at("behavior").as_string());
  } else if (type == "Metaspace") {
    step.kind = PreTokenizerStep::Metaspace;
    step.replacement = present(json, "replacement") ? json.at("replacement").as_string() : kMetaspace;
    // An empty replacement gives no way to mark or split words.
    if (step.replacement.empty()) fail("nerrin: tokenizer: Metaspace replacement must not be empty");
    // A missing or null scheme reads as "always".
    const std::string scheme = present(json, "prepend_scheme") ? json.at("prepend_scheme").as_string() : "always";
    step.prepend_scheme = scheme == "first" ? First : scheme == "never" ? Never : Always;
    step.split = flag(json, "split", true);
  } else if (type == "ByteLevel") {
    step.kind = PreTokenizerStep::ByteLevel;
    step.add_prefix_space = flag(json, "add_prefix_space", true);
    step.use_regex = flag(json, "use_regex", true);
  } else if (type == "Digits") {
    step.kind = PreTokenizerStep::Digits;
    step.individual_digits = flag(json, "individual_digits", false);
  } else {
    fail("tokenizer: unsupported pre_tokenizer '" + type + "'");
  }
  pre_tokenizers_.push_back(std::move(step));
}

void Tokenizer::load_added_tokens(const Json& json) {
  if (json.kind == Json::Kind::Null) return;
  std::unordered_set<std::string> seen;
  std::int64_t largest = -1;
  // This counts entries and is not the highest id. With ids 0, 1, 2 and 16777215 the first new
  // added token is expected at 4.
  const auto vocabulary_size = static_cast<std::int64_t>(vocabulary_.size());
  for (const Json& element : json.as_array()) {
    const std::string& content = element.at("content").as_string();
    const std::int64_t id = element.at("id").as_int();
    const bool special = flag(element, "special", false);
    if (content.empty() || id < 0) fail("nerrin: tokenizer: malformed added token");
    if (!seen.insert(content).second) fail("nerrin: tokenizer: duplicate added token '" + content + "'");
    // The id is derived by rule and the file's id must agree. A text already in the vocabulary
    // keeps its id; the first new one gets the vocabulary size, later ones the largest added id
    // plus one. With 100 vocabulary tokens, <new1> gets 100, t7 keeps 7 and leaves largest at 100,
    // and <new2> gets 101.
    std::int64_t expected = 0;
    if (const auto it = vocabulary_.find(content); it != vocabulary_.end()) {
      expected = it->second;
    } else if (largest < vocabulary_size && vocabulary_size != 0) {
      expected = vocabulary_size;
    } else {
      expected = largest + 1;
    }
    if (id != expected) {
      fail("nerrin: tokenizer: added token '" + content + "' has id " + std::to_string(id) +
           " but tokenizers would assign " + std::to_string(expected));
    }
    // The rule itself can pass the limit: after an added token that the vocabulary holds at
    // 16777215, the next new one is expected at 16777216. The check also makes the narrowing casts
    // below lossless.
    if (expected > kLargestTokenId) {
      fail("nerrin: tokenizer: added token '" + content + "' has an id outside 0 to " +
           std::to_string(kLargestTokenId));
    }
    tokens_by_id_.set(static_cast<std::int32_t>(expected), content);
    if (special) special_ids_.insert(static_cast<std::int32_t>(expected));

    // The tries store this index into added_tokens_, not the token id. It is right only because
    // each pass appends exactly one entry, after the insertion.
    const auto position = static_cast<int>(added_tokens_.size());
    // Without an explicit flag, ordinary tokens are normalized and special ones are not. A
    // normalized token is filed under its normalized text, the others under their exact content.
    if (flag(element, "normalized", !special)) {
      const std::string key = normalize(content);
      if (key.empty()) fail("nerrin: tokenizer: added token '" + content + "' normalizes to nothing");
      normalized_trie_.insert(key, position);
    } else {
      raw_trie_.insert(content, position);
    }
    added_tokens_.push_back(AddedToken{content, static_cast<std::int32_t>(expected), special,
                                       flag(element, "lstrip", false), flag(element, "rstrip", false),
                                       flag(element, "single_word", false)});
    largest = std::max(largest, expected);
  }
}

void Tokenizer::load_post_processor(const Json& json) {
  if (json.kind == Json::Kind::Null) return;
  const std::string& type = json.at("type").as_string();
  if (type == "Sequence") {
    for (const Json& element : json.at("processors").as_array()) load_post_processor(element);
  } else if (type == "ByteLevel") {
    // Only offsets would change, and none are produced.
  } else if (type == "TemplateProcessing") {
    const Json& special_tokens = json.at("special_tokens");
    // The result is unused; the call is there to check the type even when the template names no
    // special token.
    special_tokens.as_object();
    // Ids before the A sequence form the prefix and those after it the suffix. With <s> as [1] and
    // </s> as [2,3], the template <s> A </s> gives prefix 1 and suffix 2, 3.
    bool seen_sequence = false;
    std::vector<std::int32_t> prefix;
    std::vector<std::int32_t> suffix;
    for (const Json& piece : json.at("single").as_array()) {
      if (const Json* sequence = piece.find("Sequence")) {
        if (sequence->at("id").as_string() != "A") fail("nerrin: tokenizer: unsupported template sequence");
        seen_sequence = true;
        continue;
      }
      // The name is looked up in special_tokens, where one name may stand for several ids. An
      // undefined name fails as a missing key.
      const std::string& name = piece.at("SpecialToken").at("id").as_string();
      for (const Json& id : special_tokens.at(name).at("ids").as_array()) {
        (seen_sequence ? suffix : prefix).push_back(token_id(id, "special token '" + name + "'"));
      }
    }
    if (!seen_sequence) fail("nerrin: tokenizer: template has no $A sequence");
    template_prefix_.insert(template_prefix_.end(), prefix.begin(), prefix.end());
    template_suffix_.insert(template_suffix_.end(), suffix.begin(), suffix.end());
  } else {
    fail("nerrin: tokenizer: unsupported post_processor '" + type + "'");
  }
}

void Tokenizer::load_decoder(const Json& json) {
  if (json.kind == Json::Kind::Null) return;
  const std::string& type = json.at("type").as_string();
  DecoderStep step;
  if (type == "Sequence") {
    for (const Json& element : json.at("decoders").as_array()) load_decoder(element);
    return;
  } else if (type == "Replace") {
    step.kind = DecoderStep::Replace;
    step.pattern = string_pattern(json, "Replace decoder");
    step.content = json.at("content").as_string();
  } else if (type == "ByteFallback") {
    step.kind = DecoderStep::ByteFallback;
  } else if (type == "Fuse") {
    step.kind = DecoderStep::Fuse;
  } else if (type == "Strip") {
    step.kind = DecoderStep::Strip;
    step.content = json.at("content").as_string();
    // The limit is one UTF-8 character, not one byte: U+2581 takes three bytes and passes. The
    // empty test comes first so that the length is not asked of an empty string.
    if (step.content.empty() || tokenizer_text::utf8_char_len(step.content, 0) != step.content.size()) {
      fail("nerrin: tokenizer: Strip content must be one character");
    }
    // Values outside 32 bits are clamped and not refused, so 3000000000 becomes 2147483647. The
    // key itself is required.
    const auto count = [&](const char* key) {
      const std::int64_t value = json.at(key).as_int();
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                                std::numeric_limits<std::int32_t>::max()));
    };
    step.start = count("start");
    step.stop = count("stop");
  } else if (type == "Metaspace") {
    step.kind = DecoderStep::Metaspace;
    step.content = present(json, "replacement") ? json.at("replacement").as_string() : kMetaspace;
    // Only "never" turns this off; a missing scheme, "first" and "always" all leave it on.
    step.prepend = !(present(json, "prepend_scheme") && json.at("prepend_scheme").as_string() == "never");
  } else if (type == "ByteLevel") {
    step.kind = DecoderStep::ByteLevel;
  } else {
    fail("tokenizer: unsupported decoder '" + type + "'");
  }
  decoders_.push_back(std::move(step));
}

}  // namespace nerrin
