/*
 * Parses JSON text by recursive descent into a tree of Value objects that own their strings. A
 * single cursor moves forward through the text: value() looks at the next character and hands over
 * to string(), number(), array() or object(), and the last two call value() again one level
 * deeper. Syntax errors leave through reject, so no partial tree is returned. Numbers stay as
 * source text for the field checks to convert.
 */
#include "engine/wire/json_value.h"

#include <cstdint>

#include "engine/text/unicode.h"
#include "engine/wire/contract_error.h"

namespace nerrin::wire {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value document() {
    // value() skips leading space itself; only trailing space is left to skip before the test for
    // extra data.
    Value root = value(0);
    skip_space();
    if (pos_ != text_.size()) reject("invalid JSON: extra data after the document");
    return root;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Yields NUL at the end, which is no digit or JSON punctuation, so digit loops stop there
  // without a bounds test. A NUL byte in the input looks the same, hence the separate at_end()
  // tests.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  void skip_space() {
    while (!at_end()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Does not look at what follows the word. In "nullx" it takes null, and the x is then refused by
  // whoever reads next.
  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Value value(int depth) {
    // Containers and scalars both count, but member names do not. Both limits are tested before
    // descending, which bounds the recursion and the size of the tree.
    if (++count_ > kMaxValues) reject("invalid JSON: too many values");
    if (depth > kMaxDepth) reject("invalid JSON: nesting too deep");
    skip_space();
    Value v;
    char c = peek();
    if (at_end()) reject("invalid JSON: invalid value");
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      v.kind = Value::Kind::String;
      v.text = string();
      return v;
    }
    if (take_word("true") || take_word("false")) {
      v.kind = Value::Kind::Boolean;
      // Tells the words apart by their last two letters: true ends in "ue", false in "se".
      v.boolean = text_[pos_ - 1] == 'e' && text_[pos_ - 2] == 'u';
      return v;
    }
    if (take_word("null")) return v;
    std::size_t start = pos_;
    // These tokens are outside standard JSON but are kept as numbers, so check::number can refuse
    // them with the field's path. "-Infinity" has to be tried before number(), which would take
    // the minus sign and fail on the I.
    if (take_word("NaN") || take_word("Infinity") || take_word("-Infinity")) {
      v.kind = Value::Kind::Number;
      v.text = std::string(text_.substr(start, pos_ - start));
      return v;
    }
    if (c == '-' || is_digit(c)) return number();
    reject("invalid JSON: invalid value");
  }

  Value number() {
    std::size_t start = pos_;
    Value v;
    v.kind = Value::Kind::Number;
    // Stays true only without a fraction or exponent, so 1e3 is not an integer here.
    v.integer = true;
    if (peek() == '-') ++pos_;
    if (!is_digit(peek())) reject("invalid JSON: invalid value");
    // A leading zero ends the whole part. For 012 the value is 0 and the remaining 12 is refused
    // by the caller.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == '.') {
      ++pos_;
      v.integer = false;
      if (!is_digit(peek())) reject("invalid JSON: invalid number");
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      v.integer = false;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) reject("invalid JSON: invalid number");
      while (is_digit(peek())) ++pos_;
    }
    v.text = std::string(text_.substr(start, pos_ - start));
    return v;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four digits after "\u".
  uint32_t hex4() {
    if (pos_ + 4 > text_.size()) reject("invalid JSON: invalid \\uXXXX escape");
    uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(text_[pos_ + i]);
      if (d < 0) reject("invalid JSON: invalid \\uXXXX escape");
      // Shifts in one hex digit at a time: 00E9 goes 0, 0, 14, 233.
      unit = unit * 16 + static_cast<uint32_t>(d);
    }
    pos_ += 4;
    return unit;
  }

  std::string string() {
    ++pos_;  // opening quotation mark
    std::string out;
    for (;;) {
      if (at_end()) reject("invalid JSON: unterminated string");
      // Unsigned, because a UTF-8 byte from 0x80 up could be negative as a plain char and would
      // then be taken for a control character.
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return out;
      if (c < 0x20) reject("invalid JSON: control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_end()) reject("invalid JSON: unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': unicode::append_utf8(out, escaped_code_point()); break;
        default: reject("invalid JSON: invalid escape");
      }
    }
  }

  // A lone surrogate has no well-formed UTF-8 form and every string of the
  // contract must be well-formed, so it is refused rather than replaced.
  uint32_t escaped_code_point() {
    uint32_t unit = hex4();
    if (unit >= 0xDC00 && unit <= 0xDFFF) reject("invalid JSON: invalid \\uXXXX escape");
    // Outside the surrogate range one escape is a complete code point; only a high surrogate goes
    // on to need a second escape.
    if (unit < 0xD800 || unit > 0xDBFF) return unit;
    if (text_.substr(pos_, 2) != "\\u") reject("invalid JSON: invalid \\uXXXX escape");
    pos_ += 2;
    uint32_t low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) reject("invalid JSON: invalid \\uXXXX escape");
    // Each half supplies ten bits. For D83D DE00 that is 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }

  Value array(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::Array;
    skip_space();
    if (peek() == ']') {
      ++pos_;
      return v;
    }
    for (;;) {
      // Runs again after each comma, so a trailing comma as in [1,] fails on the bracket as an
      // invalid value.
      v.values.push_back(value(depth + 1));
      skip_space();
      if (at_end()) reject("invalid JSON: expected ',' or ']'");
      char c = text_[pos_++];
      if (c == ']') return v;
      if (c != ',') reject("invalid JSON: expected ',' or ']'");
    }
  }

  Value object(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::Object;
    skip_space();
    if (peek() == '}') {
      ++pos_;
      return v;
    }
    for (;;) {
      skip_space();
      if (peek() != '"' || at_end()) reject("invalid JSON: expected a member name");
      std::string name = string();
      for (const std::string& earlier : v.names) {
        if (earlier == name) reject("duplicate JSON key: " + printable(name));
      }
      skip_space();
      if (at_end() || peek() != ':') reject("invalid JSON: expected ':'");
      ++pos_;
      Value member = value(depth + 1);
      // Name and value are added together to keep names[i] paired with values[i], which member()
      // relies on.
      v.names.push_back(std::move(name));
      v.values.push_back(std::move(member));
      skip_space();
      if (at_end()) reject("invalid JSON: expected ',' or '}'");
      char c = text_[pos_++];
      if (c == '}') return v;
      if (c != ',') reject("invalid JSON: expected ',' or '}'");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

// The pointer leads into this Value and lasts only while its values stay in place. A member
// holding null still gives a pointer; nullptr means absent, or not an object.
const Value* Value::member(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return &values[i];
  }
  return nullptr;
}

Value parse_json(std::string_view text) { return Parser(text).document(); }

std::string printable(std::string_view name) {
  std::string out(name.substr(0, 64));
  for (char& c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) c = '?';
  }
  return out;
}

}  // namespace nerrin::wire
