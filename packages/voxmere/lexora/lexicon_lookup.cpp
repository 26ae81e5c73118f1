// Word lookup: special cases, case folding, gold and silver entries by tag,
// letter spelling, and plural, past and -ing forms of known stems.
#include "packages/voxmere/lexora/lexicon.h"

#include "packages/voxmere/lexora/lexora_matches.h"
#include "packages/voxmere/lexora/tables.h"
#include "packages/voxmere/lexora/text.h"

namespace tolvane::voxmere::lexora {
namespace {

bool startsWith(const std::optional<std::string>& tag, std::string_view prefix) {
  return tag && tag->starts_with(prefix);
}

bool isTag(const std::optional<std::string>& tag, std::string_view value) { return tag && *tag == value; }

bool lettersOnly(std::string_view word) {
  for (auto ch : text::characters(word)) {
    if (!text::isLetter(ch)) return false;
  }
  return true;
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string withoutLast(std::string_view word, std::size_t n) { return std::string(text::dropLast(word, n)); }

// "Dotted abbreviation": U.S.A., Ph.D; every piece between full stops at most
// two characters, and something left after trimming the outer stops.
bool isDottedAbbreviation(std::string_view word) {
  std::string_view trimmed = word;
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  if (trimmed.find('.') == std::string_view::npos) return false;
  if (!lettersOnly(text::removeAll(word, "."))) return false;
  // The untrimmed word is split, so outer stops add only empty pieces, which pass the limit. Ph.D
  // gives 2 and 1 characters and passes; St.John fails on the 4 of John.
  for (auto piece : text::split(word, '.')) {
    if (text::characterCount(piece) > 2) return false;
  }
  return true;
}

const Regex& doubledConsonantIng() {
  // The back-reference demands the same consonant twice, as in sitting; cking is listed apart
  // because c and k differ.
  static const Regex re("([bcdgklmnprstvxz])\\1ing$|cking$");
  return re;
}

const Regex& versus() {
  static const Regex re("(?i)^vs\\.?$");
  return re;
}

}  // namespace

// Gives the broader key lookup tries when a word has no variant for the exact tag: VBP becomes
// VERB. A tag outside the four families comes back unchanged, and only a missing tag gives null.
std::optional<std::string> Lexicon::parentTag(const std::optional<std::string>& tag) {
  if (!tag) return std::nullopt;
  if (tag->starts_with("VB")) return "VERB";
  if (tag->starts_with("NN")) return "NOUN";
  if (tag->starts_with("ADV") || tag->starts_with("RB")) return "ADV";
  if (tag->starts_with("ADJ") || tag->starts_with("JJ")) return "ADJ";
  return tag;
}

// Joins the gold entries of the capital letters, passing over non-letters and letters without an
// entry. The phonemes are empty when nothing was found, which callers test.
Pronunciation Lexicon::getNNP(std::string_view word) const {
  std::string joined;
  bool collected = false;
  for (auto ch : text::characters(word)) {
    if (!text::isLetter(ch)) continue;
    auto piece = goldString(text::upper(ch));
    if (!piece) continue;
    collected = true;
    joined += *piece;
  }
  if (!collected || joined.empty()) return {};
  std::string stressed = *applyStress(joined, 0.0);
  // Only the first secondary mark becomes primary, so U.S.A. reads jˈuˌɛsˌA with its main stress
  // on one letter.
  auto first = stressed.find(kSecondaryStress);
  if (first != std::string::npos) stressed.replace(first, kSecondaryStress.size(), kPrimaryStress);
  return {stressed, 3};
}

// True means lookup may be called on the word, because a table has it or because it can be spelled
// by letters. The tag plays no part.
bool Lexicon::isKnown(std::string_view word, const std::optional<std::string>&) const {
  if (gold(word) || symbols().count(word) || silver(word)) return true;
  for (char c : word) {
    if (c != '\'' && !isAsciiLetter(c)) return false;
  }
  if (word.size() == 1) return true;
  if (word == text::upper(word) && gold(text::lower(word))) return true;
  // The first character's case is ignored: XQ passes because Q is a capital, xq does not.
  std::string_view rest = text::dropFirst(word, 1);
  return rest == text::upper(rest);
}

// Falls back to spelling the letters when neither table gives phonemes. An unlisted word can
// therefore still get a reading, with rating 3, so callers that want to try endings must ask
// isKnown first.
Pronunciation Lexicon::lookup(std::string_view input, const std::optional<std::string>& tag,
                              std::optional<double> stress, const std::optional<TokenContext>& ctx) const {
  std::string word(input);
  // Unset when the word was not folded, otherwise whether the folded word is tagged NNP. Only true
  // blocks the silver table and can force spelling over an entry.
  std::optional<bool> isNNP;
  if (!word.empty() && word == text::upper(word) && !gold(word)) {
    word = text::lower(word);
    isNNP = isTag(tag, "NNP");
  }
  Phonemes ps;
  std::optional<std::int64_t> rating;
  if (const LexiconValue* value = gold(word)) {
    rating = 4;
    if (const auto* single = std::get_if<std::string>(value)) {
      ps = *single;
    } else {
      const auto& variants = std::get<GoldVariants>(*value);
      std::optional<std::string> key;
      // An unknown next sound prefers the None variant over any tag: read with VBD gives ɹˈɪd
      // here, but ɹˈɛd once the next sound is known. Without a context this choice is skipped.
      if (ctx && !ctx->nextVowel && variants.count("None")) {
        key = "None";
      } else if (tag) {
        key = variants.count(*tag) ? tag : parentTag(tag);
      } else {
        key = "DEFAULT";
      }
      auto it = variants.find(*key);
      if (it == variants.end()) it = variants.find("DEFAULT");
      if (it != variants.end()) ps = it->second;
    }
  } else if (isNNP != true) {
    if (const std::string* s = silver(word)) {
      ps = *s;
      rating = 3;
    }
  }
  if (!ps || (isNNP == true && ps->find(kPrimaryStress) == std::string::npos)) {
    // If no letter has an entry, an unstressed entry found above is still used.
    auto spelled = getNNP(word);
    if (spelled.phonemes) return spelled;
  }
  if (!ps) return {};
  return {applyStress(ps, stress), rating};
}

// Takes the first known stem, trying the shortest cut first: cats gives cat, es may lose both
// letters, and ies becomes y. The ending is added to the stem's phonemes and the stem's rating is
// kept.
Pronunciation Lexicon::stemS(std::string_view word, const std::optional<std::string>& tag,
                             std::optional<double> stress, const std::optional<TokenContext>& ctx) const {
  const std::size_t length = text::characterCount(word);
  if (length < 3 || !word.ends_with("s")) return {};
  std::string stem;
  if (!word.ends_with("ss") && isKnown(withoutLast(word, 1))) {
    stem = withoutLast(word, 1);
  } else if ((word.ends_with("'s") || (length > 4 && word.ends_with("es") && !word.ends_with("ies"))) &&
             isKnown(withoutLast(word, 2))) {
    stem = withoutLast(word, 2);
  } else if (length > 4 && word.ends_with("ies") && isKnown(withoutLast(word, 3) + "y")) {
    stem = withoutLast(word, 3) + "y";
  } else {
    return {};
  }
  auto found = lookup(stem, tag, stress, ctx);
  return {pluralSuffix(found.phonemes), found.rating};
}

Pronunciation Lexicon::stemEd(std::string_view word, const std::optional<std::string>& tag,
                              std::optional<double> stress, const TokenContext& ctx) const {
  const std::size_t length = text::characterCount(word);
  if (length <= 3 || !word.ends_with("d")) return {};
  std::string stem;
  // rated loses only the d and gives rate; walked fails as walke and then gives walk.
  if (!word.ends_with("dd") && isKnown(withoutLast(word, 1))) {
    stem = withoutLast(word, 1);
  } else if (length > 4 && word.ends_with("ed") && !word.ends_with("eed") && isKnown(withoutLast(word, 2))) {
    stem = withoutLast(word, 2);
  } else {
    return {};
  }
  auto found = lookup(stem, tag, stress, ctx);
  return {edSuffix(found.phonemes), found.rating};
}

Pronunciation Lexicon::stemIng(std::string_view word, const std::optional<std::string>& tag,
                               std::optional<double> stress, const TokenContext& ctx) const {
  const std::size_t length = text::characterCount(word);
  if (length <= 4 || !word.ends_with("ing")) return {};
  const std::string s = withoutLast(word, 3);
  std::string stem;
  // A word of five characters skips the bare stem, so using is tried as use and never as us.
  if (length > 5 && isKnown(s)) {
    stem = s;
  } else if (isKnown(s + "e")) {
    stem = s + "e";
  } else if (length >= 6 && !lexoraMatches(doubledConsonantIng(), word).empty() && isKnown(withoutLast(word, 4))) {
    // running fails as runn and runne, then loses four characters and gives run.
    stem = withoutLast(word, 4);
  } else {
    return {};
  }
  auto found = lookup(stem, tag, stress, ctx);
  return {ingSuffix(found.phonemes), found.rating};
}

// Empty phonemes mean that no special reading applies, and getWord goes on. It must run before
// case folding, because capitals tell the noun AM from am.
Pronunciation Lexicon::getSpecialCase(std::string_view word, const std::optional<std::string>& tag,
                                      std::optional<double> stress, const TokenContext& ctx) const {
  if (isTag(tag, "ADD")) {
    auto it = addSymbols().find(word);
    if (it != addSymbols().end()) return lookup(it->second, std::nullopt, -0.5, ctx);
  }
  if (auto it = symbols().find(word); it != symbols().end()) return lookup(it->second, std::nullopt, std::nullopt, ctx);
  if (word.find('.') != std::string_view::npos && isDottedAbbreviation(word)) return getNNP(word);
  if (word == "a" || word == "A") return {isTag(tag, "DT") ? "\u0250" : "\u02C8A", 4};
  if (word == "am" || word == "Am" || word == "AM") {
    if (startsWith(tag, "NN")) return getNNP(word);
    // nextVowel is tested for presence, not value: the weak form is used before any known sound,
    // vowel or consonant, unless a positive stress is asked for.
    if (word == "am" && ctx.nextVowel && (!stress || *stress <= 0)) return {"\u0250m", 4};
    auto am = goldString("am");
    if (am) return {am, 4};
    return {};
  }
  if (word == "an" || word == "An" || word == "AN") {
    if (word == "AN" && startsWith(tag, "NN")) return getNNP(word);
    return {"\u0250n", 4};
  }
  if (word == "I" && isTag(tag, "PRP")) return {"\u02CCI", 4};
  if ((word == "by" || word == "By" || word == "BY") && parentTag(tag) == std::optional<std::string>("ADV")) {
    return {"b\u02C8I", 4};
  }
  if (word == "to" || word == "To" || (word == "TO" && (isTag(tag, "TO") || isTag(tag, "IN")))) {
    // An unknown next sound reads the gold entry, or tu without one; a vowel gives tʊ and a
    // consonant tə.
    if (!ctx.nextVowel) {
      auto to = goldString("to");
      return {to ? *to : "tu", 4};
    }
    return {*ctx.nextVowel ? "t\u028A" : "t\u0259", 4};
  }
  if (word == "in" || word == "In" || (word == "IN" && !isTag(tag, "NNP"))) {
    if (tag && ctx.nextVowel && *tag == "IN") return {"\u026An", 4};
    return {"\u02C8\u026An", 4};
  }
  if (word == "the" || word == "The" || (word == "THE" && isTag(tag, "DT"))) {
    // An unknown next sound counts as a consonant here, giving ðə.
    return {ctx.nextVowel == std::optional<bool>(true) ? "\u00F0i" : "\u00F0\u0259", 4};
  }
  if (isTag(tag, "IN") && versus().search(word)) return lookup("versus", std::nullopt, std::nullopt, ctx);
  if (word == "used" || word == "Used" || word == "USED") {
    const LexiconValue* value = gold(word);
    if (value && std::holds_alternative<GoldVariants>(*value)) {
      const auto& variants = std::get<GoldVariants>(*value);
      // used before to takes VBD, read jˈust; otherwise DEFAULT gives jˈuzd.
      const bool past = (isTag(tag, "VBD") || isTag(tag, "JJ") || isTag(tag, "VB")) && ctx.nextIsTo;
      auto it = variants.find(past ? "VBD" : "DEFAULT");
      if (it != variants.end()) return {it->second, 4};
    }
  }
  return {};
}

Pronunciation Lexicon::getWord(std::string_view word, const std::optional<std::string>& tag,
                               std::optional<double> stress, const TokenContext& ctx) const {
  if (auto special = getSpecialCase(word, tag, stress, ctx); special.phonemes) return special;

  std::string w(word);
  const std::string wl = text::lower(word);
  // Folding needs a lower-case entry or a known stem, so a word with neither keeps its capitals
  // and can still be spelled.
  const auto foldable = [&] {
    const std::size_t length = text::characterCount(word);
    if (length <= 1) return false;
    const std::string bare = text::removeAll(word, "'");
    if (bare.empty() || !lettersOnly(bare)) return false;
    if (word == wl) return false;
    // RUNNING tagged NNP has 7 characters, so it keeps its capitals and lookup spells it; tagged
    // VBG it folds to running.
    if (tag && *tag == "NNP" && length <= 7) return false;
    if (gold(word) || silver(word)) return false;
    std::string_view rest = text::dropFirst(word, 1);
    // All capitals or one leading capital may fold; a form such as aBc stays as it is.
    if (word != text::upper(word) && rest != text::lower(rest)) return false;
    if (gold(wl) || silver(wl)) return true;
    return stemS(wl, tag, stress, ctx).phonemes || stemEd(wl, tag, stress, ctx).phonemes ||
           stemIng(wl, tag, stress, ctx).phonemes;
  };
  if (foldable()) w = wl;

  // This check guards lookup, which would spell an unlisted cats by letters before stemS could
  // find cat.
  if (isKnown(w, tag)) return lookup(w, tag, stress, ctx);
  // dogs' is tried as dog's first, then below as dogs.
  if (w.ends_with("s'")) {
    std::string possessive = withoutLast(w, 2) + "'s";
    if (isKnown(possessive, tag)) return lookup(possessive, tag, stress, ctx);
  }
  if (w.ends_with("'")) {
    std::string bare = withoutLast(w, 1);
    if (isKnown(bare, tag)) return lookup(bare, tag, stress, ctx);
  }
  if (auto plural = stemS(w, tag, stress, ctx); plural.phonemes) return plural;
  if (auto past = stemEd(w, tag, stress, ctx); past.phonemes) return past;
  // Unlike the plural and past forms, -ing replaces a missing stress with 0.5.
  if (auto ing = stemIng(w, tag, stress ? stress : std::optional<double>(0.5), ctx); ing.phonemes) return ing;
  return {};
}

}  // namespace tolvane::voxmere::lexora
