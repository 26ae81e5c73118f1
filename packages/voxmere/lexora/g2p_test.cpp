/*
 * Tests the converter from whole sentences down to its two static helpers. The G2PTest cases run
 * text through a converter built on a small fixture lexicon and compare phonemes, ratings and
 * token counts. The plain tests feed hand-made tokens to tokenContext and resolveTokens, so that
 * each rule can be checked without a lookup. The construction tests check which resource a
 * LexiconError names when a bundle is incomplete or absent.
 */
#include "packages/voxmere/lexora/g2p.h"

#include "packages/voxmere/lexora/lexicon_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace tolvane::voxmere::lexora {
namespace {

using testing::LexiconFixture;

// The order of the members matters: fixture_ must be built first, because g2p_ reads its bundle
// while being initialized.
class G2PTest : public ::testing::Test {
 protected:
  LexiconFixture fixture_{R"("well-known": "wˈɛlnˈOn", "book": "bˈʊk")"};
  G2P g2p_{std::nullopt, false, "<unk>", fixture_.bundle()};
};

TEST_F(G2PTest, EmptyAndWhitespaceOnly) {
  for (const char* text : {"", "   \n\t"}) {
    auto r = g2p_(text);
    EXPECT_EQ(r.phonemes, "");
    EXPECT_TRUE(r.tokens.empty());
  }
}

// Whitespace after a token belongs to that token and comes back unchanged, double spaces and
// newlines included. The two leading spaces belong to no token and are dropped.
TEST_F(G2PTest, WhitespaceBetweenTokensIsKept) {
  EXPECT_EQ(g2p_("  hello  world\n").phonemes, "hɛlˈO  wˈɜɹld\n");
  EXPECT_EQ(g2p_("hello world ").phonemes, "hɛlˈO wˈɜɹld ");
}

TEST_F(G2PTest, UnknownWordsKeepTheMarkerAndAbsentPhonemes) {
  auto r = g2p_("qqq world");
  EXPECT_EQ(r.phonemes, "<unk> wˈɜɹld");
  ASSERT_EQ(r.tokens.size(), 2u);
  // The marker appears in the joined string, while the token itself reports that it has no
  // phonemes.
  EXPECT_FALSE(r.tokens[0]->phonemes);
  // A group whose first piece is unknown: the marker, then the known piece.
  EXPECT_EQ(g2p_("qqqWorld").phonemes, "<unk>wˈɜɹld");
}

TEST_F(G2PTest, MarkupCanBeDisabled) {
  auto r = g2p_("[hello](/hA/) world", true);
  EXPECT_EQ(r.phonemes, "hA wˈɜɹld");
  // Phonemes given in markup keep their rating of 5, which shows that the lookup did not replace
  // them.
  EXPECT_EQ(r.tokens[0]->rating(), 5);
  auto literal = g2p_("[hello](/hA/)", false);
  // With markup off, the brackets are ordinary tokens and "hello" gets its dictionary reading
  // instead of "hA".
  EXPECT_NE(literal.phonemes.find("hɛlˈO"), std::string::npos);
  EXPECT_EQ(literal.tokens.front()->text, "[");
  // Leading whitespace lies before the first token either way.
  EXPECT_EQ(g2p_("  hello", false).phonemes, "hɛlˈO");
}

TEST_F(G2PTest, FlapAndGlottalStopDependOnVersion) {
  EXPECT_EQ(g2p_("thirty").phonemes, "θˈɜɹTi");
  G2P v2("2.0", false, "<unk>", fixture_.bundle());
  auto r = v2("thirty");
  EXPECT_EQ(r.phonemes, "θˈɜɹɾi");
  // The tokens must agree with the joined string, since the replacement is made on the tokens
  // before they are joined.
  EXPECT_EQ(r.tokens[0]->phonemes, "θˈɜɹɾi");
  // Repeated after the "2.0" run to show that two converters on one bundle do not affect each
  // other.
  EXPECT_EQ(g2p_("thirty").tokens[0]->phonemes, "θˈɜɹTi");
}

// The fixture has an entry for the hyphenated word, so the lookup of the full group must win over
// lookups of its parts, and the merged token takes on that entry's rating.
TEST_F(G2PTest, GroupsResolveAsWholeWordsFirst) {
  auto r = g2p_("well-known");
  ASSERT_EQ(r.tokens.size(), 1u);
  EXPECT_EQ(r.tokens[0]->phonemes, "wˈɛlnˈOn");
  EXPECT_EQ(r.tokens[0]->rating(), 4);
}

// "the" reads "ði" before a vowel and "ðə" before a consonant, which makes it a probe for the
// context handed leftward.
TEST_F(G2PTest, ContextReachesTheLookup) {
  EXPECT_EQ(g2p_("the apple").phonemes, "ði ˈæpəl");
  EXPECT_EQ(g2p_("the cat").phonemes, "ðə kˈæt");
  // An unknown word passes on the context from its right.
  EXPECT_EQ(g2p_("the qqq apple").phonemes, "ði <unk> ˈæpəl");
  // The period clears the context, so "the" falls back to "ðə".
  EXPECT_EQ(g2p_("the.").phonemes, "ðə.");
  EXPECT_EQ(g2p_("$5").phonemes, g2p_.lexicon().getNumber("5", std::string("$"), true, "").phonemes);
}

TEST_F(G2PTest, AMinusSignOpeningANumberIsReadWithIt) {
  const std::string minusFive = *g2p_.lexicon().getNumber("-5", std::nullopt, true, "").phonemes;
  // If both numbers read alike, the searches below would prove nothing, so the test stops here.
  ASSERT_NE(minusFive, *g2p_.lexicon().getNumber("5", std::nullopt, true, "").phonemes);
  for (const char* text : {"-5", "at -5", "(-5)", "at\n-5"}) {
    const std::string phonemes = g2p_(text).phonemes;
    EXPECT_NE(phonemes.find(minusFive), std::string::npos) << text << " -> " << phonemes;
    // The sign must not also come out as a dash beside the spoken number.
    EXPECT_EQ(phonemes.find("—"), std::string::npos) << text << " -> " << phonemes;
  }
  // Between two words or numbers the hyphen is no sign.
  for (const char* text : {"3-5", "x-5", "at - 5"})
    EXPECT_EQ(g2p_(text).phonemes.find(minusFive), std::string::npos) << text << " -> " << g2p_(text).phonemes;
}

// The number of periods in the phonemes must equal the length of `periods`. In "the U.S. The end."
// the abbreviation's last period also ends the sentence, hence two. Counting bytes works because
// in UTF-8 the byte '.' cannot be part of a longer character.
TEST_F(G2PTest, AnAbbreviationsPeriodInsideASentenceIsNoStop) {
  const struct {
    const char* text;
    const char* periods;  // the periods spoken, one a sentence end
  } cases[] = {
      {"Dr. Smith", ""},       {"Mr. and Mrs. Smith", ""}, {"the U.S. and the U.K. are", ""},
      {"at 7 p.m. today", ""}, {"the U.S.", "."},
      {"the book. The end.", ".."}, {"the U.S. The end.", ".."},
  };
  for (const auto& c : cases) {
    const std::string phonemes = g2p_(c.text).phonemes;
    EXPECT_EQ(std::count(phonemes.begin(), phonemes.end(), '.'), std::string_view(c.periods).size())
        << c.text << " -> " << phonemes;
  }
}

TEST_F(G2PTest, ArbitraryBytesNeverFail) {
  // The explicit length 3 keeps the zero byte and the "b" behind it; a plain literal would end at
  // the zero.
  const std::string inputs[] = {std::string("\xff\xfe abc \xc3"), std::string("a\0b", 3), "\x01\x02\x7f",
                                "[[[(((", "]]]))) [x](", "\u200D\u0301e\u0301", "🙂🙂 x 🙂", "a--b__c''d"};
  for (const auto& input : inputs) {
    auto r = g2p_(input);
    // Whatever the input, a token must hold some text or some whitespace.
    for (const auto& t : r.tokens) EXPECT_FALSE(t->text.empty() && t->whitespace.empty()) << input;
  }
}

// Four threads make 20 conversions each on one shared converter, and the 80 results must equal the
// one computed beforehand. The counter is atomic because the threads increase it at the same time.
TEST_F(G2PTest, SharedConverterGivesTheSameResultOnEveryThread) {
  const std::string text = "The well-known cat ran 25 times for $5.50, didn't it? Hello world!";
  const std::string expected = g2p_(text).phonemes;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (g2p_(text).phonemes != expected) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(G2PContextTest, NextVowelAndNextIsTo) {
  auto to = makeToken("TO", "NNP", " ");
  // In capitals the word needs the tag "TO" or "IN" to count. "To" just below passes although its
  // tag is still "NNP".
  EXPECT_FALSE(G2P::tokenContext({}, std::string("tu"), *to).nextIsTo);
  to->text = "To";
  EXPECT_TRUE(G2P::tokenContext({}, std::string("tu"), *to).nextIsTo);
  to->text = "TO";
  to->tag = "IN";
  EXPECT_TRUE(G2P::tokenContext({}, std::nullopt, *to).nextIsTo);

  auto word = makeToken("x", "NN", "");
  EXPECT_EQ(G2P::tokenContext({false, false}, std::string("ˈæpəl"), *word).nextVowel, true);
  EXPECT_EQ(G2P::tokenContext({true, false}, std::string("kæt"), *word).nextVowel, false);
  EXPECT_EQ(G2P::tokenContext({true, false}, std::string("."), *word).nextVowel, std::nullopt);
  // Absent phonemes keep the value from the right, here true.
  EXPECT_EQ(G2P::tokenContext({true, false}, std::nullopt, *word).nextVowel, true);
  // A lone stress mark is neither vowel, consonant nor punctuation, so the old value false stays.
  EXPECT_EQ(G2P::tokenContext({false, false}, std::string("ˈ"), *word).nextVowel, false);
}

TEST(G2PResolveTokensTest, FinishingTable) {
  // Builds a piece with no whitespace, so that spacing in these cases depends on the kinds of
  // characters alone.
  const auto piece = [](std::string text, std::optional<std::string> ps) {
    auto t = makeToken(std::move(text), "NN", "");
    t->phonemes = std::move(ps);
    return t;
  };
  // A final mark no lookup covered is spoken as itself.
  std::vector<TokenRef> bang{piece("qqq", std::nullopt), piece("!", std::nullopt)};
  G2P::resolveTokens(bang);
  EXPECT_EQ(bang[1]->phonemes, "!");
  EXPECT_EQ(bang[1]->rating(), 3);
  EXPECT_FALSE(bang[0]->phonemes);

  // A one-letter prefix lowers the stress of what follows it.
  std::vector<TokenRef> ebook{piece("e", "ˈi"), piece("Book", "bˈʊk")};
  G2P::resolveTokens(ebook);
  EXPECT_EQ(ebook[1]->phonemes, "bˌʊk");
  EXPECT_FALSE(ebook[1]->underscore->prespace);

  // A spaced group (letters and digits) keeps its stress and sets prespace.
  std::vector<TokenRef> mixed{piece("abc", "ˈæb"), piece("12", "twˈɛlv")};
  G2P::resolveTokens(mixed);
  EXPECT_TRUE(mixed[1]->underscore->prespace);
  EXPECT_EQ(mixed[1]->phonemes, "twˈɛlv");
  EXPECT_EQ(mergeTokens(mixed, "?")->phonemes, "ˈæb twˈɛlv");

  // Three stressed pieces: the lighter one loses its primary stress.
  std::vector<TokenRef> three{piece("ab", "ˈAbA"), piece("cd", "kˈæt"), piece("ef", "dˈɔɡz")};
  // All three pieces have a primary stress and two may keep it, so 3 / 2 = 1 piece is lowered.
  G2P::resolveTokens(three);
  EXPECT_EQ(three[1]->phonemes, "kˌæt");
  EXPECT_EQ(three[0]->phonemes, "ˈAbA");
  EXPECT_EQ(three[2]->phonemes, "dˈɔɡz");

  // Junk pieces fall silent.
  std::vector<TokenRef> junk{piece("ab", "ˈæb"), piece("--", std::nullopt)};
  G2P::resolveTokens(junk);
  EXPECT_EQ(junk[1]->phonemes, "");
  EXPECT_EQ(junk[1]->rating(), 3);
}

TEST(G2PConstructionTest, MissingTaggerWordListIsATypedError) {
  LexiconFixture fixture;
  // The other files stay in place, so the lexicon loads and the error has to come from the
  // tagger's word list.
  std::filesystem::remove(fixture.dir() / "en_pos.tsv");
  try {
    G2P g2p(std::nullopt, false, "<unk>", fixture.bundle());
    ADD_FAILURE();
  } catch (const LexiconError& e) {
    EXPECT_EQ(e.kind(), LexiconError::Kind::missingResource);
    EXPECT_EQ(e.text(), "en_pos");
  }
}

}  // namespace
}  // namespace tolvane::voxmere::lexora

namespace tolvane::voxmere::lexora {
namespace {

TEST(G2PConstructionTest, NoInstalledBundleIsATypedError) {
  // An installed bundle would let the constructor succeed, so the case makes sense just where none
  // is found.
  if (moduleBundle()) GTEST_SKIP() << "a lexicon bundle is installed for this executable";
  try {
    G2P g2p(std::nullopt, false, "<unk>");
    ADD_FAILURE();
  } catch (const LexiconError& e) {
    EXPECT_EQ(e.kind(), LexiconError::Kind::missingResource);
    // The American gold dictionary is the resource reported when nothing is installed.
    EXPECT_EQ(e.text(), "us_gold");
  }
  EXPECT_THROW(Lexicon(true), LexiconError);
}

}  // namespace
}  // namespace tolvane::voxmere::lexora
