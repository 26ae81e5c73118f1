/*
 * Derives a pronunciation from spelling with decision trees, one for a letter.
 * LetterToSound::parse reads the rule text through Reader into nested Expressions, and buildTree
 * turns these into linked nodes. phones() then walks the tree of each letter in a word and
 * collects phone names, which cmuPhonesToPhonemes can turn into phonemes with stress marks, using
 * cmuPhoneme for the single symbols. Broken rule text throws std::runtime_error, whereas a word or
 * phone that cannot be mapped gives an empty optional.
 */
#include "packages/voxmere/lexora/letter_to_sound.h"

#include <stdexcept>

#include "packages/voxmere/lexora/tables.h"

namespace tolvane::voxmere::lexora {

// A parsed list expression: an atom, or a list of expressions.
struct Expression {
  std::string atom;
  std::vector<Expression> items;
  // Tells an empty list from an atom, as both have no items.
  bool list = false;
};

// The two branches are set together or not at all, so phones() needs to test `yes` alone to tell a
// question from a leaf.
struct LetterToSound::Node {
  // A question "feature is value", with both answers; or a leaf's phones.
  std::string feature;
  std::string value;
  std::shared_ptr<const Node> yes, no;
  std::string phones;
};

namespace {

// Reads expressions one after another from a view, so the text must outlive the reader. The
// expressions own copies of their atoms and do not depend on it.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Comments run from ';' to the end of the line. This applies between expressions; inside an
  // atom, a ';' or a quote is an ordinary character.
  void skipSpace() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ';') {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'') {
        ++at_;  // a quote only marks its list as data
      } else {
        return;
      }
    }
  }

  // Skips trailing space and comments first, so that read() is not called when nothing but these
  // is left.
  bool done() {
    skipSpace();
    return at_ >= text_.size();
  }

  // Reads one expression and calls itself for the members of a list, so the recursion goes as deep
  // as the lists are nested.
  Expression read() {
    skipSpace();
    if (at_ >= text_.size()) throw std::runtime_error("letter-to-sound rules end early");
    Expression e;
    if (text_[at_] == '(') {
      ++at_;
      e.list = true;
      for (;;) {
        skipSpace();
        if (at_ >= text_.size()) throw std::runtime_error("letter-to-sound rules end inside a list");
        if (text_[at_] == ')') {
          ++at_;
          return e;
        }
        e.items.push_back(read());
      }
    }
    if (text_[at_] == ')') throw std::runtime_error("letter-to-sound rules close a list never opened");
    // An atom has at least one character here, because space and both parentheses have been dealt
    // with above.
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '(' && text_[at_] != ')' && text_[at_] != ' ' && text_[at_] != '\t' &&
           text_[at_] != '\n' && text_[at_] != '\r')
      ++at_;
    e.atom = std::string(text_.substr(start, at_ - start));
    return e;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// ((feature is value) YES NO), or (((phone p) ... best)).
std::shared_ptr<const LetterToSound::Node> buildTree(const Expression& e) {
  auto node = std::make_shared<LetterToSound::Node>();
  if (e.list && e.items.size() == 3 && e.items[0].list && e.items[0].items.size() == 3 &&
      !e.items[0].items[0].list && e.items[0].items[1].atom == "is" && !e.items[0].items[2].list) {
    node->feature = e.items[0].items[0].atom;
    node->value = e.items[0].items[2].atom;
    node->yes = buildTree(e.items[1]);
    node->no = buildTree(e.items[2]);
    return node;
  }
  // The best phone is the last member of the inner list: for (((t 0.9) t)) the leaf keeps "t" and
  // ignores the pairs before it.
  if (e.list && e.items.size() == 1 && e.items[0].list && !e.items[0].items.empty() &&
      !e.items[0].items.back().list) {
    node->phones = e.items[0].items.back().atom;
    return node;
  }
  throw std::runtime_error("malformed letter-to-sound tree");
}

// "p.p.name" looks two letters back, "n.name" one ahead.
std::optional<int> offsetOf(std::string_view feature) {
  int offset = 0;
  // The dot must follow directly, so the "n" of "name" itself is not taken for a step ahead.
  // "p.p.name" gives -2, and "name" gives 0.
  while (feature.size() >= 2 && (feature[0] == 'p' || feature[0] == 'n') && feature[1] == '.') {
    offset += feature[0] == 'p' ? -1 : 1;
    feature.remove_prefix(2);
  }
  if (feature != "name") return std::nullopt;
  return offset;
}

}  // namespace

LetterToSound LetterToSound::parse(std::string_view text) {
  Reader reader(text);
  while (!reader.done()) {
    const Expression form = reader.read();
    // Forms other than a three-part "set!" with a list as its value are skipped, so the rules may
    // stand among other definitions.
    if (!form.list || form.items.size() != 3 || form.items[0].atom != "set!" || !form.items[2].list) continue;
    LetterToSound rules;
    for (const Expression& letter : form.items[2].items) {
      if (!letter.list || letter.items.size() != 2 || letter.items[0].list || letter.items[0].atom.size() != 1)
        throw std::runtime_error("malformed letter-to-sound entry");
      // A letter listed twice keeps its later tree.
      rules.trees_[letter.items[0].atom[0]] = buildTree(letter.items[1]);
    }
    // The first definition that holds at least one letter wins; an empty one lets the search go
    // on.
    if (!rules.trees_.empty()) return rules;
  }
  throw std::runtime_error("no letter-to-sound rules found");
}

// In "#cat#" the letter "c" stands at index 1: "p.name" reads "#" and "p.p.name" reads "0". An
// empty word gives an empty list, not an absent one.
std::optional<std::vector<std::string>> LetterToSound::phones(std::string_view word) const {
  // The word between edge marks; names beyond the marks read "0".
  const std::string padded = "#" + std::string(word) + "#";
  const auto nameAt = [&](long index) -> std::string {
    if (index < 0 || index >= static_cast<long>(padded.size())) return "0";
    return std::string(1, padded[static_cast<std::size_t>(index)]);
  };
  std::vector<std::string> out;
  for (std::size_t i = 1; i + 1 < padded.size(); ++i) {
    const auto tree = trees_.find(padded[i]);
    // One letter without a tree makes the whole word fail, so no partial pronunciation is
    // returned.
    if (tree == trees_.end()) return std::nullopt;
    const Node* node = tree->second.get();
    while (node->yes) {
      const std::optional<int> offset = offsetOf(node->feature);
      // A question about a feature that offsetOf does not know is answered with no.
      const bool yes = offset && nameAt(static_cast<long>(i) + *offset) == node->value;
      node = yes ? node->yes.get() : node->no.get();
    }
    if (node->phones == "_epsilon_") continue;
    std::string_view rest = node->phones;
    // A letter can stand for several phones joined by dashes: "k-s" adds "k" and then "s".
    while (!rest.empty()) {
      const std::size_t dash = rest.find('-');
      out.emplace_back(rest.substr(0, dash));
      rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
    }
  }
  return out;
}

// Expects the name without its stress digit, so "ah1" would not be found. Stress changes the
// symbol of "ah" and "er" and of no other phone.
std::optional<CmuPhoneme> cmuPhoneme(std::string_view phone, bool stressed) {
  static const std::map<std::string, std::string, std::less<>> consonants{
      {"b", "b"},  {"ch", "ʧ"}, {"d", "d"}, {"dh", "ð"}, {"f", "f"},  {"g", "ɡ"}, {"hh", "h"},  {"jh", "ʤ"},
      {"k", "k"},  {"l", "l"},  {"m", "m"}, {"n", "n"},  {"ng", "ŋ"}, {"p", "p"}, {"r", "ɹ"},   {"s", "s"},
      {"sh", "ʃ"}, {"t", "t"},  {"th", "θ"}, {"v", "v"}, {"w", "w"},  {"y", "j"}, {"z", "z"},   {"zh", "ʒ"}};
  static const std::map<std::string, std::string, std::less<>> vowels{
      {"aa", "ɑ"}, {"ae", "æ"}, {"ao", "ɔ"}, {"aw", "W"}, {"ax", "ə"}, {"ay", "I"}, {"eh", "ɛ"},
      {"ey", "A"}, {"ih", "ɪ"}, {"iy", "i"}, {"ow", "O"}, {"oy", "Y"}, {"uh", "ʊ"}, {"uw", "u"}};
  if (phone == "ah") return CmuPhoneme{stressed ? "ʌ" : "ə", true};
  if (phone == "er") return CmuPhoneme{stressed ? "ɜɹ" : "əɹ", true};
  if (auto it = vowels.find(phone); it != vowels.end()) return CmuPhoneme{it->second, true};
  if (auto it = consonants.find(phone); it != consonants.end()) return CmuPhoneme{it->second, false};
  return std::nullopt;
}

// Builds the phonemes with a stress mark directly before the vowel: hh, ah0, l, ow1 becomes
// "həlˈO". The first stressed vowel gets the primary mark and later ones the secondary.
std::optional<std::string> cmuPhonesToPhonemes(const std::vector<std::string>& phones) {
  struct Phone {
    std::string_view name;
    bool stressed;
  };
  std::vector<Phone> split;
  bool anyStress = false;
  for (const std::string& phone : phones) {
    std::string_view name = phone;
    bool stressed = false;
    // A final digit other than 0 means stressed. The names are views into `phones`, which outlives
    // them.
    if (!name.empty() && name.back() >= '0' && name.back() <= '9') {
      stressed = name.back() != '0';
      name.remove_suffix(1);
    }
    anyStress = anyStress || stressed;
    split.push_back({name, stressed});
  }
  // With no stress given, the first vowel takes it. This has to happen before the symbols are
  // chosen, because stress alters some of them: k, ah, t becomes "kˈʌt", not "kət".
  if (!anyStress) {
    for (Phone& p : split) {
      const auto phoneme = cmuPhoneme(p.name, false);
      if (phoneme && phoneme->vowel) {
        p.stressed = true;
        break;
      }
    }
  }
  std::string out;
  bool primaryUsed = false, anyVowel = false;
  for (const Phone& p : split) {
    const auto phoneme = cmuPhoneme(p.name, p.stressed);
    if (!phoneme) return std::nullopt;
    if (phoneme->vowel) {
      anyVowel = true;
      if (p.stressed) {
        out += primaryUsed ? kSecondaryStress : kPrimaryStress;
        primaryUsed = true;
      }
    }
    out += phoneme->text;
  }
  // A result without a vowel is refused, which also covers an empty list of phones.
  if (!anyVowel) return std::nullopt;
  return out;
}

}  // namespace tolvane::voxmere::lexora
