/*
 * Drives retokenize with hand-tagged tokens and looks at the units it returns. The helper tok
 * builds a token, and shape flattens the units into text so that a whole grouping can be compared
 * at once. The later tests open single units to check phonemes, rating, currency, alias and head
 * flag. A unit of the wrong kind makes std::get throw, which fails the test as well.
 */
#include "packages/voxmere/lexora/retokenize.h"

#include <gtest/gtest.h>

namespace tolvane::voxmere::lexora {
namespace {

// The default trailing space closes a group after the token; passing "" lets the next token join
// it.
TokenRef tok(std::string text, std::string tag, std::string ws = " ") { return makeToken(std::move(text), std::move(tag), std::move(ws)); }

// The units as text: a single token as its text, a group as [a|b|c].
std::vector<std::string> shape(const std::vector<TokenUnit>& units) {
  std::vector<std::string> out;
  for (const auto& u : units) {
    if (auto* t = std::get_if<TokenRef>(&u)) {
      out.push_back((*t)->text);
    } else {
      std::string g = "[";
      for (const auto& piece : std::get<TokenGroup>(u).tokens) g += (g.size() > 1 ? "|" : "") + piece->text;
      out.push_back(g + "]");
    }
  }
  return out;
}

TEST(G2PRetokenizeTest, PiecesTable) {
  struct Case {
    const char* text;
    std::vector<std::string> units;
  };
  // In "rock'n'roll" each quote takes one letter with it, so the first piece stops after "r" and
  // "oll" is left over. In "1'2" the lone quote between digits matches nothing and disappears.
  // "dogs'" keeps its quote because it stands at the end.
  const Case cases[] = {
      {"don't", {"don't"}},
      {"'twas", {"['|twas]"}},  // the leading quote is a piece of its own
      {"rock'n'roll", {"[rock'n'r|oll]"}},
      {"eBook", {"[e|Book]"}},
      {"MacWord", {"[Mac|Word]"}},
      {"RedFox", {"[Red|Fox]"}},
      {"AFile", {"[A|File]"}},
      {"PDFFile", {"PDFFile"}},
      {"U.S.", {"[U|.|S|.]"}},
      {"-5", {"-5"}},
      {"a-5", {"[a|-|5]"}},
      {"1,000", {"1,000"}},
      {"5.00", {"5.00"}},
      {"1'2", {"[1|2]"}},
      {"dogs'", {"[dogs|']"}},
      {"''x", {"[''|x]"}},
  };
  for (const auto& c : cases) {
    // One token with a trailing space goes in, so its pieces form one group, or a bare token when
    // there is a single piece.
    auto units = retokenize({tok(c.text, "NN")});
    EXPECT_EQ(shape(units), c.units) << c.text;
  }
}

TEST(G2PRetokenizeTest, CurrencyDashesAndPunctuation) {
  // "now" has no space after it and so opens a group, which is unwrapped again because nothing
  // joins it.
  auto units = retokenize({tok("$", "$", ""), tok("5", "CD", " "), tok("now", "RB", "")});
  ASSERT_EQ(units.size(), 3u);
  auto dollar = std::get<TokenRef>(units[0]);
  EXPECT_EQ(dollar->phonemes, "");
  EXPECT_EQ(dollar->rating(), 4);
  EXPECT_EQ(std::get<TokenRef>(units[1])->underscore->currency, "$");

  // The run 5, 6 puts the symbol on 6 alone. "x" then cancels it, which leaves 7 without one.
  auto two = retokenize({tok("$", "$", ""), tok("5", "CD", " "), tok("6", "CD", " "), tok("x", "NN", " "), tok("7", "CD")});
  EXPECT_FALSE(std::get<TokenRef>(two[1])->underscore->currency);
  EXPECT_EQ(std::get<TokenRef>(two[2])->underscore->currency, "$");
  EXPECT_FALSE(std::get<TokenRef>(two[4])->underscore->currency);  // cleared by "x"

  struct Case {
    const char* text;
    const char* tag;
    const char* phonemes;
    std::int64_t rating;
  };
  // A hyphen and an en dash are turned into an em dash with rating 3. A real em dash skips that
  // step and is settled as punctuation with rating 4.
  const Case cases[] = {
      {"-", ":", "\u2014", 3},         {"\u2013", ":", "\u2014", 3}, {"\u2014", ":", "\u2014", 4},
      {"\u201D", "\"\"", "\u201D", 4}, {"+", "NFP", "", 4},          {"(", "-LRB-", "(", 4},
      {"!", ".", "!", 4},
  };
  for (const auto& c : cases) {
    auto u = retokenize({tok(c.text, c.tag)});
    ASSERT_EQ(u.size(), 1u) << c.text;
    auto t = std::get<TokenRef>(u[0]);
    EXPECT_EQ(t->phonemes, c.phonemes) << c.text;
    EXPECT_EQ(t->rating(), c.rating) << c.text;
  }
  // A word the tagger classed as punctuation is read as a word.
  auto word = retokenize({tok("and", ":", "")});
  EXPECT_FALSE(std::get<TokenRef>(word[0])->phonemes);
}

TEST(G2PRetokenizeTest, AliasOverridesAndHyphenGroups) {
  // The 2 gets an alias and stands alone. It is not a group, so the second "b" cannot join the
  // first, and three single units result.
  auto b2b = retokenize({tok("b2b", "NN")});
  ASSERT_EQ(shape(b2b), (std::vector<std::string>{"b", "2", "b"}));
  EXPECT_EQ(std::get<TokenRef>(b2b[1])->underscore->alias, "to");

  // Just the first piece stays head of the group, and the token's trailing space ends up on the
  // last piece.
  auto wellKnown = retokenize({tok("well-known", "JJ")});
  ASSERT_EQ(shape(wellKnown), (std::vector<std::string>{"[well|-|known]"}));
  auto pieces = std::get<TokenGroup>(wellKnown[0]).tokens;
  EXPECT_TRUE(pieces[0]->underscore->isHead);
  EXPECT_FALSE(pieces[1]->underscore->isHead);
  EXPECT_EQ(pieces[2]->whitespace, " ");

  // Preset phonemes keep "x-y" in one piece despite its hyphen. It has no space after it, yet "z"
  // stays separate because a settled token is never a group to join.
  auto overridden = tok("x-y", "NN", "");
  overridden->phonemes = "ks";
  auto units = retokenize({overridden, tok("z", "NN")});
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(std::get<TokenRef>(units[0]), overridden);
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
