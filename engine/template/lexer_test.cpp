/*
 * Pins down the lexer's output by comparing text. stream() runs a template through
 * prepare_template_text and the lexer and writes each token as one word, so one expected string
 * fixes kind, text, integer value and line at once; lex_error() does the same for failures and
 * returns the message. The tests walk tables of such pairs for whitespace control, numbers,
 * strings and errors, then try wide spaces inside a tag.
 */
#include "engine/template/lexer.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/error.h"

namespace nerrin {
namespace {

const char* kind_name(Tok kind) {
  // Indexed by the enumerator's value, so the names have to stand in the order in which Tok
  // declares its kinds.
  static const char* const kNames[] = {"Data", "VarBegin", "VarEnd", "BlockBegin", "BlockEnd", "Name",
                                       "String", "Integer", "Float", "Op", "End"};
  return kNames[static_cast<int>(kind)];
}

// The token stream as "Kind(text)@line" words; texts of Data and String are quoted.
std::string stream(std::string_view text) {
  Lexer lexer(prepare_template_text(text));
  std::string out;
  for (const Token& token : lexer.run()) {
    if (!out.empty()) out += ' ';
    out += kind_name(token.kind);
    // Tokens without text, such as End, show only kind and line; an empty string literal likewise
    // appears as a bare String@1.
    if (!token.text.empty()) {
      const bool quoted = token.kind == Tok::Data || token.kind == Tok::String;
      out += quoted ? "(\"" + token.text + "\")" : "(" + token.text + ")";
    }
    // Integers show source text and value, as 0x_ff and 255 differ. Float values are left out and
    // need a check of their own.
    if (token.kind == Tok::Integer) out += "=" + std::to_string(token.int_value);
    out += "@" + std::to_string(token.line);
  }
  return out;
}

// Gives "no error" when lexing succeeds, which matches none of the expected messages, so a
// template that should fail but doesn't breaks the test.
std::string lex_error(std::string_view text) {
  try {
    stream(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

struct StreamCase {
  const char* text;
  const char* tokens;
};

TEST(LexerTest, WhitespaceControlGoldenStreams) {
  // In the second case the first indent goes because the template starts a line, the newline after
  // the if tag goes with the tag, the four spaces before {{ stay, and "\n  " before endif shrinks
  // to "\n".
  const StreamCase cases[] = {
      {"a\r\nb\rc\n", "Data(\"a\nb\nc\")@1 End@1"},
      {"  {% if x %}\n    {{ y }}\n  {% endif %}\n",
       "BlockBegin@1 Name(if)@1 Name(x)@1 BlockEnd@2 Data(\"    \")@2 VarBegin@2 Name(y)@2 VarEnd@2 "
       "Data(\"\n\")@2 BlockBegin@3 Name(endif)@3 BlockEnd@3 End@3"},
      {"a {% if x %}", "Data(\"a \")@1 BlockBegin@1 Name(if)@1 Name(x)@1 BlockEnd@1 End@1"},
      {"a\n  {%+ if x %}", "Data(\"a\n  \")@1 BlockBegin@2 Name(if)@2 Name(x)@2 BlockEnd@2 End@2"},
      {"x  \n  {%- if y %}", "Data(\"x\")@1 BlockBegin@2 Name(if)@2 Name(y)@2 BlockEnd@2 End@2"},
      {"a {{-1}}", "Data(\"a\")@1 VarBegin@1 Integer(1)=1@1 VarEnd@1 End@1"},
      {"{{ 1 -}}\n\n  z", "VarBegin@1 Integer(1)=1@1 VarEnd@3 Data(\"z\")@3 End@3"},
      {"{% if a -%}\n b", "BlockBegin@1 Name(if)@1 Name(a)@1 BlockEnd@2 Data(\"b\")@2 End@2"},
      {"{# c #}\nz", "Data(\"z\")@2 End@2"},
      {"x {#- c -#} y", "Data(\"x\")@1 Data(\"y\")@1 End@1"},
      {"{% a %}\n  {% b %}", "BlockBegin@1 Name(a)@1 BlockEnd@2 BlockBegin@2 Name(b)@2 BlockEnd@2 End@2"},
      {"x {% a +%}\ny", "Data(\"x \")@1 BlockBegin@1 Name(a)@1 BlockEnd@1 Data(\"\ny\")@1 End@1"},
      {"{{ {'a': 1}}}", "VarBegin@1 Op({)@1 String(\"a\")@1 Op(:)@1 Integer(1)=1@1 Op(})@1 VarEnd@1 End@1"},
      {"a { b {", "Data(\"a { b {\")@1 End@1"},
  };
  for (const StreamCase& c : cases) EXPECT_EQ(stream(c.text), c.tokens) << c.text;
}

TEST(LexerTest, NumberLiterals) {
  // For 1.e5 no digit follows the dot, so no float forms and e5 becomes a name; 0x_ff is 15*16 +
  // 15 = 255.
  const StreamCase cases[] = {
      {"{{1_000}}", "VarBegin@1 Integer(1_000)=1000@1 VarEnd@1 End@1"},
      {"{{0x_ff}}", "VarBegin@1 Integer(0x_ff)=255@1 VarEnd@1 End@1"},
      {"{{0b2}}", "VarBegin@1 Integer(0)=0@1 Name(b2)@1 VarEnd@1 End@1"},
      {"{{1__0}}", "VarBegin@1 Integer(1)=1@1 Name(__0)@1 VarEnd@1 End@1"},
      {"{{0123}}", "VarBegin@1 Integer(0)=0@1 Integer(123)=123@1 VarEnd@1 End@1"},
      {"{{1.5e-3}}", "VarBegin@1 Float(1.5e-3)@1 VarEnd@1 End@1"},
      {"{{2e10}}", "VarBegin@1 Float(2e10)@1 VarEnd@1 End@1"},
      {"{{1.e5}}", "VarBegin@1 Integer(1)=1@1 Op(.)@1 Name(e5)@1 VarEnd@1 End@1"},
      {"{{x.0.1}}", "VarBegin@1 Name(x)@1 Op(.)@1 Integer(0)=0@1 Op(.)@1 Integer(1)=1@1 VarEnd@1 End@1"},
      {"{{9223372036854775807}}", "VarBegin@1 Integer(9223372036854775807)=9223372036854775807@1 VarEnd@1 End@1"},
  };
  for (const StreamCase& c : cases) EXPECT_EQ(stream(c.text), c.tokens) << c.text;
  Lexer lexer(prepare_template_text("{{ 1.5e-3 }}"));
  // Index 1 is the number, as the opening of the tag comes first.
  EXPECT_DOUBLE_EQ(lexer.run()[1].float_value, 1.5e-3);
}

TEST(LexerTest, StringLiterals) {
  const StreamCase cases[] = {
      {"{{'it\\'s'}}", "VarBegin@1 String(\"it's\")@1 VarEnd@1 End@1"},
      {"{{'\\x41\\u00e9\\U0001F600'}}", "VarBegin@1 String(\"A\xC3\xA9\xF0\x9F\x98\x80\")@1 VarEnd@1 End@1"},
      {"{{'\\q'}}", "VarBegin@1 String(\"\\q\")@1 VarEnd@1 End@1"},
      {"{{'\\101\\n\\t'}}", "VarBegin@1 String(\"A\n\t\")@1 VarEnd@1 End@1"},
      {"{{'a\nb' x}}", "VarBegin@1 String(\"a\nb\")@1 Name(x)@2 VarEnd@2 End@2"},
      {"{{'a\\\nb'}}", "VarBegin@1 String(\"ab\")@1 VarEnd@2 End@2"},
  };
  for (const StreamCase& c : cases) EXPECT_EQ(stream(c.text), c.tokens) << c.text;
}

TEST(LexerTest, ErrorsCarryTheirLine) {
  // The line is where lexing stands when it fails: an open comment reports its opener's line, and
  // "{% if\n\n" reports 2, as preparing the text drops the last newline.
  const StreamCase cases[] = {
      {"ok\n{# open", "nerrin: chat template line 2: missing end of comment tag"},
      {"{% raw %}x{% endraw %}", "nerrin: chat template line 1: unsupported construct '{% raw %}'"},
      {"{%- raw -%}", "nerrin: chat template line 1: unsupported construct '{% raw %}'"},
      {"\n{{ 9223372036854775808 }}", "nerrin: chat template line 2: integers beyond 64 bits are not supported"},
      {"{{ 'abc }}", "nerrin: chat template line 1: unterminated string literal"},
      {"{{ '\\x4' }}", "nerrin: chat template line 1: truncated escape in string literal"},
      {"{{ '\\xZZ' }}", "nerrin: chat template line 1: truncated escape in string literal"},
      {"{{ '\\U00110000' }}", "nerrin: chat template line 1: illegal Unicode character in string literal"},
      {"{{ '\\uD800' }}", "nerrin: chat template line 1: surrogate code points in string literals are not supported"},
      {"{{ '\\N{DASH}' }}", "nerrin: chat template line 1: \\N{...} escapes are not supported"},
      {"{{ (1 }}", "nerrin: chat template line 1: unexpected '}', expected ')'"},
      {"{{ ) }}", "nerrin: chat template line 1: unexpected ')'"},
      {"{{ a ! b }}", "nerrin: chat template line 1: unexpected character '!'"},
      {"{{ \xC3\xA9 }}", "nerrin: chat template line 1: unsupported non-ASCII character in a tag"},
      {"{{ x ", "nerrin: chat template line 1: unexpected end of template, expected '}}'"},
      {"{% if\n\n", "nerrin: chat template line 2: unexpected end of template, expected '%}'"},
      {"a\xFF", "nerrin: chat template line 1: template is not valid UTF-8"},
  };
  for (const StreamCase& c : cases) EXPECT_EQ(lex_error(c.text), c.tokens) << c.text;
}

TEST(LexerTest, NonBreakingSpaceInsideATagIsWhiteSpace) {
  // C2 A0 is U+00A0 and E3 80 80 is U+3000. A name stops at the first byte that isn't ASCII, so x
  // comes out alone.
  EXPECT_EQ(stream("{{\xC2\xA0x\xE3\x80\x80}}"), "VarBegin@1 Name(x)@1 VarEnd@1 End@1");
}

}  // namespace
}  // namespace nerrin
