/*
 * Compiles a pattern into the linked node tree that a Regex owns. The pattern is decoded to code
 * points once, then read left to right by recursive descent with a single cursor, pos_:
 * alternations hold sequences, sequences hold quantified atoms, and a group re-enters at the
 * alternation level. Nodes are stored in the Regex while plain pointers link them, so the tree
 * lives as long as that object. Unsupported syntax raises an error, and the recursion depth of a
 * match is bounded here, before a text is searched.
 */
#include <algorithm>
#include <array>
#include <string>

#include "engine/core/error.h"
#include "engine/text/regex.h"
#include "engine/text/unicode.h"

namespace nerrin {
namespace {

using Kind = Regex::Node::Kind;
using ClassItem = Regex::ClassItem;

// Largest count that may be written in braces: a{100000} compiles and a{100001} does not. An
// open-ended repeat keeps max at -1 and is not capped by it.
constexpr int kMaxRepeatCount = 100000;

constexpr std::uint32_t bit(int category) { return std::uint32_t{1} << category; }

// One spelling of a property and the set of categories it covers. parse_property() lowers the name
// and drops separators before comparing, so an entry with a capital, space, hyphen or underscore
// would never be found.
struct PropertyName {
  const char* name;  // lower case, without "_"
  std::uint32_t mask;
};

using namespace unicode;

constexpr std::uint32_t kLetter = bit(Lu) | bit(Ll) | bit(Lt) | bit(Lm) | bit(Lo);
constexpr std::uint32_t kCased = bit(Lu) | bit(Ll) | bit(Lt);
constexpr std::uint32_t kMark = bit(Mn) | bit(Mc) | bit(Me);
constexpr std::uint32_t kNumber = bit(Nd) | bit(Nl) | bit(No);
constexpr std::uint32_t kPunctuation = bit(Pc) | bit(Pd) | bit(Ps) | bit(Pe) | bit(Pi) | bit(Pf) | bit(Po);
constexpr std::uint32_t kSymbol = bit(Sm) | bit(Sc) | bit(Sk) | bit(So);
constexpr std::uint32_t kSeparator = bit(Zs) | bit(Zl) | bit(Zp);
constexpr std::uint32_t kOther = bit(Cc) | bit(Cf) | bit(Cs) | bit(Co) | bit(Cn);

// The short and long general-category aliases.
constexpr std::array<PropertyName, 77> kPropertyNames = {{
    {"l", kLetter},
    {"letter", kLetter},
    {"lc", kCased},
    {"casedletter", kCased},
    {"lu", bit(Lu)},
    {"uppercaseletter", bit(Lu)},
    {"ll", bit(Ll)},
    {"lowercaseletter", bit(Ll)},
    {"lt", bit(Lt)},
    {"titlecaseletter", bit(Lt)},
    {"lm", bit(Lm)},
    {"modifierletter", bit(Lm)},
    {"lo", bit(Lo)},
    {"otherletter", bit(Lo)},
    {"m", kMark},
    {"mark", kMark},
    {"combiningmark", kMark},
    {"mn", bit(Mn)},
    {"nonspacingmark", bit(Mn)},
    {"mc", bit(Mc)},
    {"spacingmark", bit(Mc)},
    {"me", bit(Me)},
    {"enclosingmark", bit(Me)},
    {"n", kNumber},
    {"number", kNumber},
    {"nd", bit(Nd)},
    {"decimalnumber", bit(Nd)},
    {"nl", bit(Nl)},
    {"letternumber", bit(Nl)},
    {"no", bit(No)},
    {"othernumber", bit(No)},
    {"p", kPunctuation},
    {"punctuation", kPunctuation},
    {"pc", bit(Pc)},
    {"connectorpunctuation", bit(Pc)},
    {"pd", bit(Pd)},
    {"dashpunctuation", bit(Pd)},
    {"ps", bit(Ps)},
    {"openpunctuation", bit(Ps)},
    {"pe", bit(Pe)},
    {"closepunctuation", bit(Pe)},
    {"pi", bit(Pi)},
    {"initialpunctuation", bit(Pi)},
    {"pf", bit(Pf)},
    {"finalpunctuation", bit(Pf)},
    {"po", bit(Po)},
    {"otherpunctuation", bit(Po)},
    {"s", kSymbol},
    {"symbol", kSymbol},
    {"sm", bit(Sm)},
    {"mathsymbol", bit(Sm)},
    {"sc", bit(Sc)},
    {"currencysymbol", bit(Sc)},
    {"sk", bit(Sk)},
    {"modifiersymbol", bit(Sk)},
    {"so", bit(So)},
    {"othersymbol", bit(So)},
    {"z", kSeparator},
    {"separator", kSeparator},
    {"zs", bit(Zs)},
    {"spaceseparator", bit(Zs)},
    {"zl", bit(Zl)},
    {"lineseparator", bit(Zl)},
    {"zp", bit(Zp)},
    {"paragraphseparator", bit(Zp)},
    {"c", kOther},
    {"other", kOther},
    {"cc", bit(Cc)},
    {"control", bit(Cc)},
    {"cf", bit(Cf)},
    {"format", bit(Cf)},
    {"cs", bit(Cs)},
    {"surrogate", bit(Cs)},
    {"co", bit(Co)},
    {"privateuse", bit(Co)},
    {"cn", bit(Cn)},
    {"unassigned", bit(Cn)},
}};

// These escapes stand for a set, so they yield a ClassItem and cannot end a range. Other escapes
// go to char_escape(), which gives one code point or refuses.
bool is_class_escape(char32_t c) { return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'p' || c == 'P'; }

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns -1 for anything but a hex digit; callers test for that before shifting the value in.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool is_assertion(const Regex::Node& node) {
  return node.kind == Kind::Lookahead || node.kind == Kind::LineStart || node.kind == Kind::LineEnd;
}

}  // namespace

class Regex::Parser {
 public:
  Parser(std::string_view pattern, Regex& out) : pattern_(unicode::decode_utf8(pattern)), re_(out) {}

  void parse() {
    re_.root_ = parse_alternation(false);
    // The top-level alternation stops early only at a ')' that no open group claimed, as in a).
    if (pos_ < pattern_.size()) fail("nerrin: regex: unbalanced ')'");
    // Group repeats are checked as they are built, but costs also add up along a sequence:
    // (?:ab){400}(?:cd){400} costs 801 twice, passes each single check and fails here.
    if (match_depth(re_.root_) > kMaxMatchDepth) error("pattern nests too deeply");
  }

 private:
  bool at_end() const { return pos_ >= pattern_.size(); }

  // The offset counts code points, not bytes, and is wherever pos_ stands, often just past the
  // offending character: *a reports 1. Moving pos_ before a call therefore changes the message.
  [[noreturn]] void error(const std::string& message) const {
    fail("regex: " + message + " at offset " + std::to_string(pos_) + " in /" + unicode::encode_utf8(pattern_) + "/");
  }

  char32_t take() {
    if (at_end()) error("unexpected end of pattern");
    return pattern_[pos_++];
  }

  // How deep a match through the sequence at head can recurse (Regex::kMaxMatchDepth),
  // saturating just above the limit.
  static std::uint64_t match_depth(const Node* head) {
    std::uint64_t total = 0;
    for (const Node* node = head; node != nullptr; node = node->next) {
      std::uint64_t cost = 0;
      switch (node->kind) {
        case Kind::Group:
        case Kind::Lookahead: cost = 1 + match_depth(node->child); break;
        case Kind::Alternation:
          // Branches are alternatives, so only the deepest one counts, plus one level for the
          // choice.
          for (const Node* branch : node->alternatives) cost = std::max(cost, match_depth(branch));
          cost += 1;
          break;
        case Kind::Repeat:
          if (node->child->single()) {
            cost = 1;
          } else if (node->mode == Node::Possessive) {
            // Iterations of a possessive group do not add up, so the count stays out of the cost.
            cost = 2 + match_depth(node->child);
          } else {
            const auto iterations = static_cast<std::uint64_t>(node->max < 0 ? kMaxRepeatCount : node->max);
            // Each iteration adds a level on top of what its body needs. For (?:ab){600} the group
            // costs 1, so the result is 1 + 600 * 2 = 1201.
            cost = 1 + iterations * (1 + match_depth(node->child));
          }
          break;
        default: break;
      }
      // Clamping after every node keeps the products above small: at most 100000 iterations times
      // a body of limit + 2, far from overflowing 64 bits.
      total = std::min(total + cost, kMaxMatchDepth + 1);
    }
    return total;
  }

  // Each node has its own allocation, so the raw pointers handed out here survive nodes_ growing.
  // The id is the node's index in nodes_, which holds only while nodes are appended and not
  // removed.
  Node* make(Kind kind) {
    re_.nodes_.push_back(std::make_unique<Node>());
    Node* node = re_.nodes_.back().get();
    node->id = static_cast<std::uint32_t>(re_.nodes_.size() - 1);
    node->kind = kind;
    return node;
  }

  // branch ("|" branch)*; stops before ")" or at the end.
  const Node* parse_alternation(bool icase) {
    std::vector<const Node*> branches;
    for (;;) {
      // Both stay null when the branch is empty, as in a|, and the null head is stored as a branch
      // matching the empty string.
      Node* head = nullptr;
      Node* tail = nullptr;
      while (!at_end() && pattern_[pos_] != '|' && pattern_[pos_] != ')') {
        Node* atom = parse_quantified(icase);
        if (tail == nullptr) {
          head = atom;
        } else {
          tail->next = atom;
        }
        tail = atom;
      }
      branches.push_back(head);
      if (at_end() || pattern_[pos_] != '|') break;
      ++pos_;
    }
    if (branches.size() == 1) return branches.front();
    Node* alternation = make(Kind::Alternation);
    alternation->alternatives = std::move(branches);
    return alternation;
  }

  // Reads at most one quantifier. A second one, as in a**, is left for the next parse_atom() call,
  // which reports nothing to repeat.
  Node* parse_quantified(bool icase) {
    Node* atom = parse_atom(icase);
    std::int32_t min = 0;
    std::int32_t max = -1;
    bool brace = false;
    if (at_end()) return atom;
    const char32_t c = pattern_[pos_];
    if (c == '*' || c == '+' || c == '?') {
      ++pos_;
      min = c == '+' ? 1 : 0;
      max = c == '?' ? 1 : -1;
    } else if (c == '{' && parse_braces(&min, &max)) {
      brace = true;
    } else {
      return atom;
    }
    if (is_assertion(*atom)) error("quantifier on an assertion");
    Node* repeat = make(Kind::Repeat);
    repeat->child = atom;
    repeat->min = min;
    repeat->max = max;
    // Braces can be lazy but not possessive: in a{2}+ the '+' is left over and fails as the next
    // atom.
    if (!at_end() && pattern_[pos_] == '?') {
      ++pos_;
      repeat->mode = Node::Lazy;
    } else if (!brace && !at_end() && pattern_[pos_] == '+') {
      ++pos_;
      repeat->mode = Node::Possessive;
    }
    // A match recurses once per iteration of a group, so such a repeat needs a finite maximum and
    // a cost within the limit. Checking here as well as at the end makes the error point at the
    // repeat; its next is still null, so the cost covers this repeat alone.
    if (!atom->single() && repeat->mode != Node::Possessive) {
      if (max < 0) error("unbounded repeat of a group is not supported");
      if (match_depth(repeat) > kMaxMatchDepth) error("pattern nests too deeply");
    }
    return repeat;
  }

  // {n} {n,} {n,m} {,m}; leaves pos_ unchanged and returns false when the
  // brace is not one of these forms, so that it reads as a literal.
  bool parse_braces(std::int32_t* min, std::int32_t* max) {
    const std::size_t open = pos_;
    ++pos_;
    int low = 0;
    int high = 0;
    const bool has_low = parse_count(&low);
    if (!at_end() && pattern_[pos_] == '}' && has_low) {
      ++pos_;
      *min = low;
      *max = low;
      return true;
    }
    if (!at_end() && pattern_[pos_] == ',') {
      ++pos_;
      const bool has_high = parse_count(&high);
      // {,} has neither number and stays literal text, while {,2} means 0 to 2.
      if (!at_end() && pattern_[pos_] == '}' && (has_low || has_high)) {
        ++pos_;
        *min = has_low ? low : 0;
        *max = has_high ? high : -1;
        if (has_high && high < *min) error("invalid repeat range");
        return true;
      }
    }
    pos_ = open;
    return false;
  }

  bool parse_count(int* out) {
    long long value = 0;
    bool any = false;
    while (!at_end() && pattern_[pos_] >= '0' && pattern_[pos_] <= '9') {
      value = value * 10 + (pattern_[pos_] - '0');
      ++pos_;
      any = true;
      // Tested after each digit, so value is at most 100000 before it is multiplied and cannot
      // overflow on long input.
      if (value > kMaxRepeatCount) error("repeat count too large");
    }
    *out = static_cast<int>(value);
    return any;
  }

  Node* parse_atom(bool icase) {
    const char32_t c = take();
    switch (c) {
      case '(':
        return parse_group(icase);
      case '.':
        return make(Kind::Any);
      case '^':
        return make(Kind::LineStart);
      case '$':
        return make(Kind::LineEnd);
      case '*':
      case '+':
      case '?':
        error("nothing to repeat");
      case '[':
        if (icase) error("character class in a case-insensitive group is not supported");
        return parse_class();
      case '\\': {
        const char32_t e = take();
        if (is_class_escape(e)) {
          if (icase) error("class escape in a case-insensitive group is not supported");
          Node* node = make(Kind::Class);
          node->items.push_back(class_escape(e));
          return node;
        }
        char32_t literal = 0;
        if (!char_escape(e, &literal)) error(std::string("unsupported escape \\") + unicode::encode_utf8({&e, 1}));
        return make_literal(literal, icase);
      }
      default:
        return make_literal(c, icase);
    }
  }

  Node* make_literal(char32_t c, bool icase) {
    // Ignoring case is supported for ASCII letters only, so a literal beyond ASCII is refused, not
    // matched exactly as written.
    if (icase && c >= 0x80) error("non-ASCII literal in a case-insensitive group is not supported");
    Node* node = make(Kind::Char);
    node->ch = c;
    node->icase = icase && is_ascii_letter(c);
    return node;
  }

  // icase is passed by value, so (?i:...) covers its content and nested groups but not what
  // follows its ')'.
  Node* parse_group(bool icase) {
    // Each group is a level of the match's recursion (and of this parser's).
    if (++nesting_ > kMaxMatchDepth) error("pattern nests too deeply");
    Node* node = nullptr;
    if (!at_end() && pattern_[pos_] == '?') {
      ++pos_;
      const char32_t kind = take();
      if (kind == ':') {
        node = make(Kind::Group);
      } else if (kind == '=' || kind == '!') {
        node = make(Kind::Lookahead);
        node->negate = kind == '!';
      } else if (kind == 'i' && !at_end() && pattern_[pos_] == ':') {
        ++pos_;
        node = make(Kind::Group);
        icase = true;
      } else {
        error("unsupported group syntax (?" + unicode::encode_utf8({&kind, 1}) + "...)");
      }
    } else {
      node = make(Kind::Group);
    }
    node->child = parse_alternation(icase);
    if (at_end()) error("unexpected end of pattern");
    ++pos_;  // ")"
    --nesting_;
    return node;
  }

  Node* parse_class() {
    Node* node = make(Kind::Class);
    if (!at_end() && pattern_[pos_] == '^') {
      node->negated = true;
      ++pos_;
    }
    // first is true only for the character after '[' or '[^', where ']' is a literal: []a] holds
    // ']' and 'a'.
    for (bool first = true;; first = false) {
      if (at_end()) error("unexpected end of pattern");
      const char32_t c = pattern_[pos_];
      if (c == ']' && !first) {
        ++pos_;
        return node;
      }
      ++pos_;
      if (c == '[') error("nested character classes are not supported");
      if (c == '&' && !at_end() && pattern_[pos_] == '&') {
        ++pos_;
        error("class intersection is not supported");
      }
      char32_t lo = c;
      if (c == '\\') {
        const char32_t e = take();
        if (is_class_escape(e)) {
          node->items.push_back(class_escape(e));
          // No range is tried after a set escape, so in [\d-z] the hyphen comes round as a
          // literal.
          continue;
        }
        if (!char_escape(e, &lo)) error("unsupported escape in class");
      }
      char32_t hi = lo;
      // A hyphen right before ']' is left as a literal, so [a-] holds 'a' and '-'. A character
      // without a range is stored as a range with equal ends.
      if (pos_ + 1 < pattern_.size() && pattern_[pos_] == '-' && pattern_[pos_ + 1] != ']') {
        ++pos_;
        const char32_t end = take();
        if (end == '[') error("nested character classes are not supported");
        hi = end;
        if (end == '\\' && !char_escape(take(), &hi)) error("invalid range end");
        if (hi < lo) error("invalid class range");
      }
      ClassItem item;
      item.kind = ClassItem::RangeItem;
      item.lo = lo;
      item.hi = hi;
      node->items.push_back(item);
    }
  }

  // e is the character after a backslash, already consumed.
  ClassItem class_escape(char32_t e) {
    ClassItem item;
    switch (e) {
      case 'd':
      case 'D':
        item.kind = ClassItem::CategoryItem;
        item.mask = bit(Nd);
        item.negated = e == 'D';
        return item;
      case 's':
        item.kind = ClassItem::SpaceItem;
        return item;
      case 'S':
        item.kind = ClassItem::NotSpaceItem;
        return item;
      default:
        return parse_property(e == 'P');
    }
  }

  ClassItem parse_property(bool negated) {
    if (take() != '{') error("expected '{' after \\p");
    // A '^' flips what \p or \P set, so \P{^L} means the same as \p{L}.
    if (!at_end() && pattern_[pos_] == '^') {
      negated = !negated;
      ++pos_;
    }
    std::u32string name;
    for (char32_t c = take(); c != '}'; c = take()) {
      if (c > 0x7F) error("unsupported property name");
      name.push_back(c);
    }
    // name keeps the typed spelling for the error message, while key is what gets compared:
    // Uppercase_Letter and UPPERCASE-LETTER both become uppercaseletter.
    std::string key;
    for (char32_t c : name) {
      if (c == ' ' || c == '-' || c == '_') continue;
      key.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
    for (const PropertyName& property : kPropertyNames) {
      if (key == property.name) {
        ClassItem item;
        item.kind = ClassItem::CategoryItem;
        item.mask = property.mask;
        item.negated = negated;
        return item;
      }
    }
    error("unsupported property \\p{" + unicode::encode_utf8(name) + "}");
  }

  // c is the character after a backslash, already consumed.
  bool char_escape(char32_t c, char32_t* out) {
    switch (c) {
      case 'a':
        *out = 0x07;
        return true;
      case 'e':
        *out = 0x1B;
        return true;
      case 'f':
        *out = 0x0C;
        return true;
      case 'n':
        *out = 0x0A;
        return true;
      case 'r':
        *out = 0x0D;
        return true;
      case 't':
        *out = 0x09;
        return true;
      case 'v':
        *out = 0x0B;
        return true;
      case 'u':
        *out = parse_hex(4);
        return true;
      case 'x':
        // Without braces \x takes exactly two digits. With them, digits are read up to '}', and
        // \x{} gives 0.
        if (!at_end() && pattern_[pos_] == '{') {
          ++pos_;
          std::uint32_t value = 0;
          for (char32_t d = take(); d != '}'; d = take()) {
            const int digit = hex_value(d);
            if (digit < 0) error("invalid hex escape");
            value = (value << 4) | static_cast<std::uint32_t>(digit);
          }
          *out = value;
        } else {
          *out = parse_hex(2);
        }
        return true;
      default:
        // Unlisted ASCII letters and digits are refused, which keeps \w, \b and \1 from being read
        // as plain characters. Other characters stand for themselves.
        if ((c >= '0' && c <= '9') || is_ascii_letter(c)) return false;
        *out = c;
        return true;
    }
  }

  char32_t parse_hex(std::size_t digits) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int digit = hex_value(take());
      if (digit < 0) error("invalid hex escape");
      value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  std::u32string pattern_;
  std::size_t pos_ = 0;
  std::uint64_t nesting_ = 0;
  Regex& re_;
};

// Moving the vector leaves the nodes where they are, so root_ and the links between nodes stay
// valid. The source becomes the empty pattern; a root_ left behind would point at nodes it no
// longer owns.
Regex::Regex(Regex&& other) noexcept : nodes_(std::move(other.nodes_)), root_(other.root_) {
  other.nodes_.clear();
  other.root_ = nullptr;
}

Regex& Regex::operator=(Regex&& other) noexcept {
  // Without this test, self-assignment would clear the tree being kept.
  if (this != &other) {
    nodes_ = std::move(other.nodes_);
    root_ = other.root_;
    other.nodes_.clear();
    other.root_ = nullptr;
  }
  return *this;
}

Regex Regex::compile(std::string_view pattern) {
  Regex re;
  Parser(pattern, re).parse();
  return re;
}

}  // namespace nerrin
