/*
 * Cuts template text into tokens in one left-to-right pass. prepare_template_text comes first, as
 * the scanning code relies on valid UTF-8 and LF-only line ends. run() then alternates between
 * literal text, which becomes Data, and a tag, whose inside tag_body reads token by token until
 * its closer; comments yield no token. The methods share pos, line and at_line_start: a tag's
 * close decides whether the text after it begins a line, and trim_data uses that at the next
 * opener. Newlines have to be counted even when trimmed, or later tokens and errors name the wrong
 * line.
 */
#include "engine/template/lexer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/template/number_text.h"
#include "engine/template/string_helpers.h"
#include "engine/template/syntax_error.h"
#include "engine/template/template_space.h"
#include "engine/text/unicode.h"

namespace nerrin {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

std::int32_t count_lines(std::string_view text) {
  return static_cast<std::int32_t>(std::count(text.begin(), text.end(), '\n'));
}

// Code point that ends just before `end` (text is valid UTF-8).
char32_t last_code_point(std::string_view text, std::size_t end, std::size_t* start) {
  // Needs end >= 1, since end - 1 would wrap at 0. Continuation bytes look like 10xxxxxx, so the
  // walk goes back over them to the lead byte: for C3 A9 with end 2 it stops at 0.
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  *start = at;
  std::size_t length = 0;
  return unicode::decode_utf8_at(text, at, &length);
}

bool all_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    const char32_t c = static_cast<unsigned char>(text[at]) < 0x80
                           ? static_cast<char32_t>(text[at])
                           : unicode::decode_utf8_at(text, at, &length);
    if (!is_template_space(c)) return false;
    at += length;
  }
  return true;
}

}  // namespace

std::string prepare_template_text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = unicode::utf8_sequence_length(text, at);
    if (length == 0) syntax_error(1, "template is not valid UTF-8");
    at += length;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\r') {
      out.push_back('\n');
      if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
    } else {
      out.push_back(text[at]);
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void Lexer::emit(Tok kind, std::int32_t at_line, std::string text) {
  Token token;
  token.kind = kind;
  token.line = at_line;
  token.text = std::move(text);
  tokens.push_back(std::move(token));
}

// Returns the offset past the space and adds its newlines to line, but leaves pos for the caller
// to set. Call it once per stretch, or the newlines count twice.
std::size_t Lexer::skip_space(std::size_t at) {
  const std::size_t end = skip_space_quiet(at);
  line += count_lines(std::string_view(source).substr(at, end - at));
  return end;
}

std::size_t Lexer::skip_space_quiet(std::size_t at) const {
  const std::string_view text(source);
  while (at < text.size()) {
    std::size_t length = 1;
    const char32_t c = static_cast<unsigned char>(text[at]) < 0x80
                           ? static_cast<char32_t>(text[at])
                           : unicode::decode_utf8_at(text, at, &length);
    if (!is_template_space(c)) break;
    at += length;
  }
  return at;
}

// Expects a digit at the given offset. An underscore is taken only together with a digit after it,
// so 1_000 is one run while 1__0 ends after the 1.
std::size_t Lexer::digit_run(std::size_t at) const {
  std::size_t end = at + 1;
  for (;;) {
    if (end < source.size() && is_digit(source[end])) {
      ++end;
    } else if (end + 1 < source.size() && source[end] == '_' && is_digit(source[end + 1])) {
      end += 2;
    } else {
      return end;
    }
  }
}

std::size_t Lexer::exponent_end(std::size_t at) const {
  if (at >= source.size() || (source[at] != 'e' && source[at] != 'E')) return kNone;
  std::size_t next = at + 1;
  if (next < source.size() && (source[next] == '+' || source[next] == '-')) ++next;
  if (next < source.size() && is_digit(source[next])) return digit_run(next);
  return kNone;
}

// Shortens the view of the text before a tag. A '-' strips all trailing space, newlines included;
// '+' keeps everything. Without a marker, a {{ tag changes nothing, while {% and {# lose their
// indent if only space stands between them and the line's start.
void Lexer::trim_data(std::string_view& run, char tag, char marker) const {
  if (marker == '-') {
    std::size_t end = run.size();
    while (end > 0) {
      std::size_t start = 0;
      if (!is_template_space(last_code_point(run, end, &start))) break;
      end = start;
    }
    run = run.substr(0, end);
    return;
  }
  if (marker == '+' || tag == '{') return;
  // With a newline in the run, the indent after it goes but the newline stays: "\n  " becomes
  // "\n". With none, the run starts right after the previous tag or at the template's start, so
  // at_line_start has to tell whether a line begins there.
  const std::size_t newline = run.rfind('\n');
  if (newline != std::string_view::npos) {
    const std::string_view tail = run.substr(newline + 1);
    if (!tail.empty() && all_space(tail)) run = run.substr(0, newline + 1);
  } else if (at_line_start && all_space(run)) {
    run = {};
  }
}

std::vector<Token> Lexer::run() {
  const std::string_view text(source);
  while (pos < text.size()) {
    std::size_t opener = pos;
    for (;;) {
      opener = text.find('{', opener);
      if (opener == std::string_view::npos || opener + 1 >= text.size()) {
        opener = std::string_view::npos;
        break;
      }
      const char next = text[opener + 1];
      if (next == '{' || next == '%' || next == '#') break;
      ++opener;
    }
    if (opener == std::string_view::npos) {
      emit(Tok::Data, line, std::string(text.substr(pos)));
      pos = text.size();
      break;
    }
    const char tag = text[opener + 1];
    char marker = 0;
    // The sign belongs to the tag whenever it touches the opener, so {{-1}} trims the text before
    // it and yields the integer 1, not a minus and a 1.
    if (opener + 2 < text.size() && (text[opener + 2] == '-' || text[opener + 2] == '+')) {
      marker = text[opener + 2];
    }
    std::string_view run_text = text.substr(pos, opener - pos);
    const std::int32_t run_line = line;
    // Newlines are counted on the full run before trim_data cuts it. The Data token takes
    // run_line, the line its text starts on.
    line += count_lines(run_text);
    trim_data(run_text, tag, marker);
    if (!run_text.empty()) emit(Tok::Data, run_line, std::string(run_text));
    pos = opener + 2 + (marker != 0 ? 1 : 0);
    at_line_start = false;
    if (tag == '#') {
      comment();
    } else {
      if (tag == '%') refuse_raw();
      tag_body(tag == '%');
    }
  }
  emit(Tok::End, line);
  return std::move(tokens);
}

void Lexer::comment() {
  const std::size_t close = source.find("#}", pos);
  if (close == std::string::npos) syntax_error(line, "missing end of comment tag");
  char marker = 0;
  // The test close > pos keeps {#-#} from using one sign twice: run() has already taken it as the
  // opening marker, so pos equals close here.
  if (close > pos && (source[close - 1] == '-' || source[close - 1] == '+')) marker = source[close - 1];
  line += count_lines(std::string_view(source).substr(pos, close - pos));
  pos = close + 2;
  if (marker == '-') {
    const std::size_t end = skip_space(pos);
    // Only a newline as the last skipped character leaves the next text at a line start; after "\n
    // " this is false, as the indent is gone already.
    at_line_start = end > pos && source[end - 1] == '\n';
    pos = end;
  } else if (marker == '+') {
    at_line_start = false;
  } else if (pos < source.size() && source[pos] == '\n') {
    ++pos;
    ++line;
    at_line_start = true;
  } else {
    at_line_start = false;
  }
}

// Looks ahead without moving pos or line. Only space may stand between raw and the closer, so {%
// rawish %} and {% raw x %} aren't refused here.
void Lexer::refuse_raw() const {
  std::size_t at = skip_space_quiet(pos);
  if (source.compare(at, 3, "raw") != 0) return;
  at = skip_space_quiet(at + 3);
  if (source.compare(at, 2, "%}") == 0 || source.compare(at, 3, "-%}") == 0) {
    syntax_error(line, "unsupported construct '{% raw %}'");
  }
}

void Lexer::tag_body(bool statement) {
  emit(statement ? Tok::BlockBegin : Tok::VariableBegin, line);
  brackets.clear();
  const char close = statement ? '%' : '}';
  const std::string_view text(source);
  for (;;) {
    if (pos >= text.size()) {
      syntax_error(line, statement ? "unexpected end of template, expected '%}'"
                                   : "unexpected end of template, expected '}}'");
    }
    // A closer counts only outside brackets. In {{ {'a': 1}}} the first } closes the dict through
    // operator_token and the other two end the tag. These tests come before the operators, or the
    // sign of -%} would become a minus token.
    if (brackets.empty()) {
      const std::size_t left = text.size() - pos;
      if (statement && left >= 3 && text.compare(pos, 3, "+%}") == 0) {
        pos += 3;
        at_line_start = false;
        break;
      }
      if (left >= 3 && text[pos] == '-' && text[pos + 1] == close && text[pos + 2] == '}') {
        const std::size_t end = skip_space(pos + 3);
        at_line_start = end > pos + 3 && text[end - 1] == '\n';
        pos = end;
        break;
      }
      if (left >= 2 && text[pos] == close && text[pos + 1] == '}') {
        pos += 2;
        at_line_start = false;
        // Only a statement swallows the newline after it, and it does so before BlockEnd is
        // emitted, which therefore carries the next line's number.
        if (statement && pos < text.size() && text[pos] == '\n') {
          ++pos;
          ++line;
          at_line_start = true;
        }
        break;
      }
    }
    const char c = text[pos];
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t length = 0;
      const char32_t code = unicode::decode_utf8_at(text, pos, &length);
      if (!is_template_space(code)) syntax_error(line, "unsupported non-ASCII character in a tag");
      pos += length;
      continue;
    }
    if (is_template_space(static_cast<char32_t>(c))) {
      if (c == '\n') ++line;
      ++pos;
      continue;
    }
    if (is_digit(c)) {
      number();
    } else if (is_name_start(c)) {
      std::size_t end = pos + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      emit(Tok::Name, line, std::string(text.substr(pos, end - pos)));
      pos = end;
    } else if (c == '\'' || c == '"') {
      string_literal();
    } else {
      operator_token();
    }
  }
  emit(statement ? Tok::BlockEnd : Tok::VariableEnd, line);
}

void Lexer::number() {
  // A digit right after a dot is read as an integer, so x.0.1 gives 0 and 1 with a dot between
  // them instead of the float 0.1.
  if (pos > 0 && source[pos - 1] == '.') {
    integer();
    return;
  }
  const std::size_t int_end = digit_run(pos);
  std::size_t end = kNone;
  if (int_end + 1 < source.size() && source[int_end] == '.' && is_digit(source[int_end + 1])) {
    const std::size_t fraction_end = digit_run(int_end + 1);
    const std::size_t exponent = exponent_end(fraction_end);
    end = exponent != kNone ? exponent : fraction_end;
  } else {
    end = exponent_end(int_end);
  }
  if (end == kNone) {
    integer();
    return;
  }
  Token token;
  token.kind = Tok::Float;
  token.line = line;
  token.text = source.substr(pos, end - pos);
  std::string digits;
  for (char c : token.text) {
    if (c != '_') digits.push_back(c);
  }
  token.float_value = c_locale_strtod(digits);
  tokens.push_back(std::move(token));
  pos = end;
}

void Lexer::integer() {
  const std::string_view text(source);
  const std::size_t start = pos;
  int base = 10;
  std::size_t digits_start = start;
  if (text[start] == '0' && start + 1 < text.size()) {
    const char prefix = static_cast<char>(text[start + 1] | 0x20);
    if (prefix == 'b') base = 2;
    if (prefix == 'o') base = 8;
    if (prefix == 'x') base = 16;
  }
  std::size_t end = start + 1;
  if (base != 10) {
    std::size_t at = start + 2;
    bool any = false;
    for (;;) {
      std::size_t next = at;
      if (next < text.size() && text[next] == '_') ++next;
      if (next < text.size() && digit_value(text[next]) < base) {
        at = next + 1;
        any = true;
      } else {
        break;
      }
    }
    if (any) {
      end = at;
      digits_start = start + 2;
    } else {
      // With no valid digit after the prefix only the leading 0 is taken: 0b2 gives the integer 0,
      // and b2 follows as a name.
      base = 10;
    }
  } else {
    const bool zero = text[start] == '0';
    for (;;) {
      std::size_t next = end;
      if (next < text.size() && text[next] == '_') ++next;
      if (next < text.size() && (zero ? text[next] == '0' : is_digit(text[next]))) {
        end = next + 1;
      } else {
        break;
      }
    }
  }
  std::int64_t value = 0;
  for (std::size_t at = digits_start; at < end; ++at) {
    if (text[at] == '_') continue;
    // 9223372036854775807 is the largest value that passes. A minus is a token of its own, so
    // 9223372036854775808 fails even behind one.
    if (__builtin_mul_overflow(value, static_cast<std::int64_t>(base), &value) ||
        __builtin_add_overflow(value, static_cast<std::int64_t>(digit_value(text[at])), &value)) {
      syntax_error(line, "integers beyond 64 bits are not supported");
    }
  }
  Token token;
  token.kind = Tok::Integer;
  token.line = line;
  token.text = std::string(text.substr(start, end - start));
  token.int_value = value;
  tokens.push_back(std::move(token));
  pos = end;
}

void Lexer::string_literal() {
  const std::string_view text(source);
  const char quote = text[pos];
  // A backslash skips the next character too, so an escaped quote doesn't end the literal. That
  // step may land past the end, which the >= test below covers.
  std::size_t close = pos + 1;
  while (close < text.size() && text[close] != quote) close += text[close] == '\\' ? 2 : 1;
  if (close >= text.size()) syntax_error(line, "unterminated string literal");
  const std::string_view raw = text.substr(pos + 1, close - pos - 1);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size(); ++at) {
    const char c = raw[at];
    if (c != '\\' || at + 1 >= raw.size()) {
      out.push_back(c);
      continue;
    }
    const char e = raw[at + 1];
    switch (e) {
      case '\n': ++at; continue;
      case '\\': case '\'': case '"': out.push_back(e); ++at; continue;
      case 'a': out.push_back('\a'); ++at; continue;
      case 'b': out.push_back('\b'); ++at; continue;
      case 'f': out.push_back('\f'); ++at; continue;
      case 'n': out.push_back('\n'); ++at; continue;
      case 'r': out.push_back('\r'); ++at; continue;
      case 't': out.push_back('\t'); ++at; continue;
      case 'v': out.push_back('\v'); ++at; continue;
      case 'N': syntax_error(line, "\\N{...} escapes are not supported");
      default: break;
    }
    if (e >= '0' && e <= '7') {
      char32_t code = 0;
      // At most three octal digits are read: \101 is 1*64 + 0*8 + 1 = 65, the letter A. Afterwards
      // at rests on the last digit, as the loop adds one more.
      std::size_t next = at + 1;
      for (int n = 0; n < 3 && next < raw.size() && raw[next] >= '0' && raw[next] <= '7'; ++n, ++next) {
        code = code * 8 + static_cast<char32_t>(raw[next] - '0');
      }
      unicode::append_utf8(out, code);
      at = next - 1;
      continue;
    }
    const int width = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (width == 0) {
      out.push_back('\\');  // unknown escapes keep their backslash
      continue;
    }
    if (at + 2 + width > raw.size()) syntax_error(line, "truncated escape in string literal");
    std::uint64_t code = 0;
    for (int n = 0; n < width; ++n) {
      const int digit = digit_value(raw[at + 2 + n]);
      if (digit >= 16) syntax_error(line, "truncated escape in string literal");
      code = code * 16 + static_cast<std::uint64_t>(digit);
    }
    if (code > 0x10FFFF) syntax_error(line, "illegal Unicode character in string literal");
    if (code >= 0xD800 && code <= 0xDFFF) {
      syntax_error(line, "surrogate code points in string literals are not supported");
    }
    unicode::append_utf8(out, static_cast<char32_t>(code));
    at += 1 + width;
  }
  emit(Tok::String, line, std::move(out));
  // Counted in raw, since an escaped newline is missing from out, and after emit, so that the
  // token keeps the line of its opening quote.
  line += count_lines(raw);
  pos = close + 1;
}

void Lexer::operator_token() {
  static constexpr const char* kTwoByte[] = {"**", "//", "==", "!=", ">=", "<="};
  const std::string_view text(source);
  for (const char* op : kTwoByte) {
    if (text.compare(pos, 2, op) == 0) {
      emit(Tok::Operator, line, op);
      pos += 2;
      return;
    }
  }
  const char c = text[pos];
  // strchr also finds the terminating zero, so a zero byte needs its own test.
  if (std::strchr("+-/*%~[](){}><=.:|,;", c) == nullptr || c == 0) {
    syntax_error(line, std::string("unexpected character '") + c + "'");
  }
  if (c == '(' || c == '[' || c == '{') {
    // Each open bracket pushes the closer it needs, so the top is the one closer allowed next; for
    // {{ (1 }} it is ')' and the first } fails.
    brackets.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
  } else if (c == ')' || c == ']' || c == '}') {
    if (brackets.empty()) syntax_error(line, std::string("unexpected '") + c + "'");
    if (brackets.back() != c) {
      syntax_error(line, std::string("unexpected '") + c + "', expected '" + brackets.back() + "'");
    }
    brackets.pop_back();
  }
  emit(Tok::Operator, line, std::string(1, c));
  pos += 1;
}

}  // namespace nerrin
