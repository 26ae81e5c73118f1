#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Strict UTF-8 handling, general categories and NFC for the text front end.
// Every function is stateless and may run on any thread.
namespace nerrin::unicode {

// General categories; the numbers are fixed because regex masks use them
// (bit n stands for category n).
enum Category : int {
  Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl,
  No, Pc, Pd, Ps, Pe, Pi, Pf, Po, Sm, Sc,
  Sk, So, Zs, Zl, Zp, Cc, Cf, Cs, Co, Cn,
};

// The tokenizer implementation whose results the text front end reproduces.
const char* reference();

// The general category of c (Unicode 16.0.0); Cn above U+10FFFF.
int category(char32_t c);

// The Unicode White_Space property.
bool is_space(char32_t c);

// Length (1-4) of the well-formed UTF-8 sequence at pos, or 0 when none
// starts there (invalid or truncated). pos < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// How many bytes from pos form a valid beginning of the sequence announced by
// the lead byte; *expected receives the announced length (1 when the lead is
// invalid, in which case the result is 0). pos < text.size().
std::size_t utf8_valid_prefix(std::string_view text, std::size_t pos, std::size_t* expected);

// Decodes the sequence at pos and stores its length; fails on invalid or
// truncated input. pos < text.size().
char32_t decode_utf8_at(std::string_view text, std::size_t pos, std::size_t* length);

// The whole text as code points; fails on the first invalid sequence.
std::u32string decode_utf8(std::string_view text);

// Appends the UTF-8 form of c without checking it.
void append_utf8(std::string& out, char32_t c);

std::string encode_utf8(std::u32string_view text);

// Full canonical decomposition of c (Unicode 9.0.0 data), appended to out.
void decompose(char32_t c, std::u32string& out);

// Canonical composition (NFC). Text made only of bytes up to 0xCB is returned
// as it is, without validation; other text must be valid UTF-8.
std::string nfc(std::string_view text);

}  // namespace nerrin::unicode
