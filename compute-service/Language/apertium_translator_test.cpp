/*
 * Checks mode parsing, the process pipeline and whole translations, the last two by starting real
 * programs. The parser and pipeline tests need only the system's programs, with a virtual clock
 * standing in wherever a deadline matters. The fixture tests need the installed English to Spanish
 * pair and are skipped without it. They take their expected values from the command-line programs:
 * eachAlone() starts the program once per text, and the translator's joined run must give the same
 * bytes for that text. Hand-written boundary texts and texts drawn from a fixed seed feed both
 * sides.
 */
#include "compute-service/Language/apertium_translator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <random>

#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/process/run_program.h"

namespace tolvane::language {
namespace {

using namespace std::chrono_literals;
using Stages = std::vector<std::vector<std::string>>;

// A cancellation check that does nothing, so a run given it ends by its output, a failure, a bound
// or its deadline.
const auto kNever = [] {};

TEST(ApertiumTranslatorTest, ModesParseIntoFixedArgumentVectors) {
  // The quoted path keeps its space as one argument, $2 adds no argument at all, $1 becomes -g,
  // and a bar needs no blank after it.
  const Stages parsed = ApertiumTranslator::parseMode(
      "lt-proc '/usr/share/a b.bin' | apertium-tagger -g $2 '/x.prob' |lt-proc $1 '/g.bin'\n");
  const Stages expected = {{"/usr/bin/lt-proc", "/usr/share/a b.bin"},
                           {"/usr/bin/apertium-tagger", "-g", "/x.prob"},
                           {"/usr/bin/lt-proc", "-g", "/g.bin"}};
  EXPECT_EQ(parsed, expected);
}

TEST(ApertiumTranslatorTest, ModesWithShellSyntaxOrUnknownProgramsAreRefused) {
  // The cases fail at different points: $(id) and $HOME as unknown parameters, the doubled and the
  // trailing bar as empty stages, and the names with a slash or a leading dot only when programs
  // are resolved, after the whole mode has parsed.
  const char* refused[] = {
      "lt-proc x; rm -rf /", "lt-proc x && true",
      "lt-proc `id`",        "lt-proc $(id)",
      "lt-proc $HOME",       "lt-proc x > /tmp/out",
      "lt-proc 'unclosed",   "lt-proc x | | lt-proc y",
      "lt-proc x |",         "/usr/bin/lt-proc x",
      "../lt-proc x",        "no-such-program-here x",
      "lt-proc \"x\"",       "lt-proc *",
  };
  for (const char* mode : refused) EXPECT_THROW(ApertiumTranslator::parseMode(mode), ApertiumError) << mode;
  std::string long_chain = "cat";
  // This makes 41 stages against a limit of 32; parsing stops as the 33rd opens, before any
  // program is looked up.
  for (int i = 0; i < 40; ++i) long_chain += " | cat";
  EXPECT_THROW(ApertiumTranslator::parseMode(long_chain), ApertiumError);
}

TEST(ApertiumTranslatorTest, PipelinesPassBytesAndStopAtTheirBounds) {
  exec::VirtualClock clock;  // stands still: no deadline passes here
  // Larger than the 65,536 bytes moved at a time, so it takes at least five sends, and the output
  // has to be drained while input is still being fed.
  const std::string input(300'000, 'x');
  EXPECT_EQ(runPipeline({{"/bin/cat"}, {"/bin/cat"}}, input, 1'000'000, 10s, kNever, clock), input);
  EXPECT_THROW(runPipeline({{"/bin/cat"}}, input, 1'000, 10s, kNever, clock), ApertiumError) << "output bound";
  // The output simply ends here, so the failure shows only in the exit statuses, which are checked
  // after every child is reaped.
  EXPECT_THROW(runPipeline({{"/bin/cat"}, {"/bin/false"}}, "text", 1'000, 10s, kNever, clock), ApertiumError)
      << "a failing stage";
  // Measured in real time because the virtual clock never moves. Cleaning up waits for the child,
  // so without the kill this would last the full 30 seconds of the sleep.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(runPipeline({{"/bin/sleep", "30"}}, "", 1'000, 30s, [] { throw exec::CancellationError(); }, clock),
               exec::CancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the children were killed, not awaited";
}

// The chain's deadline is the injected clock's: real time passing does not
// end it, the clock reaching it does, with the children killed.
TEST(ApertiumTranslatorTest, AChainEndsWhenItsClockPassesTheDeadline) {
  // Declared before the future: a future from std::async waits for its thread when destroyed, so
  // the clock outlives the run even if an assertion returns early.
  exec::VirtualClock clock;
  const auto start = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] {
    return runPipeline({{"/bin/sleep", "30"}}, "", 1'000, 10s, kNever, clock);
  });
  // This wait also gives the thread time to read the clock and set its deadline; advancing before
  // that would push the deadline later by the same amount.
  EXPECT_EQ(run.wait_for(400ms), std::future_status::timeout) << "real time alone ended the chain";
  clock.advance(10s - 1ms);
  // The pipeline polls for at most 100 ms of real time before it looks at the clock again, so 300
  // ms leaves room for several looks.
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "ended before its deadline";
  clock.advance(1ms);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(run.get(), ApertiumError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the children were killed, not awaited";
}

// What `program` writes for each text given alone as a file.
std::vector<std::string> eachAlone(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& texts) {
  testing::TempDir dir;
  std::vector<std::string> outputs;
  for (const std::string& text : texts) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program opens it; binary mode keeps line ends as given.
    std::ofstream(dir / "in.txt", std::ios::binary | std::ios::trunc) << text;
    std::vector<std::string> withFile = arguments;
    withFile.push_back(dir.file("in.txt"));
    const testing::ProgramRun run = testing::runProgram(program, withFile);
    // Recorded without stopping, so the result still has one entry per text and the indexes match.
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    outputs.push_back(run.out);
  }
  return outputs;
}

// Texts that probe where one text ends and the next begins in a joined run:
// blanks and paragraph breaks at either end, stream syntax, the formatters'
// own marker, NUL, ill-formed UTF-8.
const std::vector<std::string> kBoundaryTexts = {
    "The cat sat on the mat, and I would like a cup of coffee.",
    "Where is the station?\nIt is near the old [bridge].",
    "  xyzzy words  ",
    "He said: \"no\" ^$ @ / \\ < > { }",
    "Run",
    "If it rains tomorrow, we will stay at home and watch a film.",
    "The dog\n\nThe house\n\n",
    "\n\nA paragraph after two blank lines",
    "It ends in a tab\t",
    "It ends in a space ",
    "Windows lines\r\nend here\r\n\r\n",
    "Tildes ~ are blanks~",
    "A word then a backslash \\",
    "[\x01] looks like a marker in brackets",
    "The marker \x01 inside a sentence",
    std::string("A NUL\0 inside and at the end\n\0", 30),
    "Ill-formed \xff\xfe bytes\n",
    "^cat<n>/gato<n>$ [not a blank] .[] \\[",
    "The cat.\n",
    "",
    " ",
    "\n",
    "Mr. Smith's dogs don't like the U.S.A. or 3.5 km of snow.",
};

// `count` texts of up to `longest` parts drawn from `parts` in a fixed random
// order, words sometimes spaced.
std::vector<std::string> generatedTexts(const std::vector<std::string>& parts, std::size_t count, std::size_t longest) {
  // The standard fixes this generator's sequence for a given seed, and taking plain remainders
  // avoids the library's distributions, whose results may differ between implementations.
  std::mt19937 random(86);
  std::vector<std::string> texts(count);
  for (std::string& text : texts) {
    const std::size_t length = 1 + random() % longest;
    for (std::size_t k = 0; k < length; ++k) {
      const std::string& part = parts[random() % parts.size()];
      // Size counts bytes, so "é" may get a space too while "a" never does. The last draw happens
      // only when the first two conditions hold; changing them shifts every later text.
      if (part.size() > 1 && !text.empty() && random() % 2 == 0) text += ' ';
      text += part;
    }
  }
  return texts;
}

// The characters the formatters treat apart.
const std::vector<std::string> kFormatterCharacters = {
    " ",  " ", "\n", "\n\n", "\t", "\r", "\r\n", ".", "?", ",", "[", "]", "\\", "^",      "$",      "@",
    "/",  "<", ">",  "{",    "}",  "~",  "\"",   "'", "é", "\x01", std::string(1, '\0'), "\xc3", "\xe2\x80\xa8", "\xc2\xa0"};

class ApertiumEnglishToSpanishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so the bodies use the translator
    // without checking that it is set.
    const auto pair = findApertiumPair(installedApertiumPairs(), "en", "es");
    if (!pair) GTEST_SKIP() << "apertium-eng-spa is not installed";
    mode = pair->mode;
    translator.emplace(ApertiumTranslator::load(*pair, apertiumModesDirectory(), 60s, *exec::systemClock()));
  }
  std::string mode;
  // Optional because the class has no public constructor and load() needs the pair found in SetUp.
  std::optional<ApertiumTranslator> translator;
};

TEST_F(ApertiumEnglishToSpanishTest, OneFormattingRunGivesWhatTheDeformatterGivesEachTextAlone) {
  std::vector<std::string> texts = kBoundaryTexts;
  std::vector<std::string> generated = kFormatterCharacters;
  generated.insert(generated.end(), {"a", "b", "word"});
  for (std::string& text : generatedTexts(generated, 300, 12)) texts.push_back(std::move(text));
  const std::vector<std::string> formatted = translator->format(texts, 1'000'000, kNever);
  const std::vector<std::string> alone = eachAlone("/usr/bin/apertium-destxt", {}, texts);
  ASSERT_EQ(formatted.size(), texts.size());
  // Indexes 0 to 22 are the boundary texts; from 23 on they are generated ones.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(formatted[i], alone[i]) << "text " << i;
}

TEST_F(ApertiumEnglishToSpanishTest, TranslationsTogetherEqualTheApertiumCommandOnEachText) {
  EXPECT_EQ(translator->stages().front().front(), "/usr/bin/apertium-destxt");
  EXPECT_EQ(translator->stages().back().front(), "/usr/bin/apertium-retxt");
  const std::vector<std::string> texts = kBoundaryTexts;
  const std::vector<std::string> references = eachAlone("/usr/bin/apertium", {mode}, texts);
  EXPECT_EQ(translator->translate(texts[0], 1'000'000, kNever), references[0]);
  // Text 14 holds the marker, so it cannot be joined and the formatter runs on it separately.
  EXPECT_EQ(translator->translate(texts[14], 1'000'000, kNever), references[14]) << "a text that runs on its own";
  const std::vector<std::string> together = translator->translateAll(texts, 1'000'000, kNever);
  ASSERT_EQ(together.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(together[i], references[i]) << "text " << i;
  // Text 0 takes 57 bytes plus a marker, 58; text 1 would add 50 plus a marker, reaching 109, so
  // the batch is refused while its input is being joined, before any program starts.
  EXPECT_THROW(translator->translateAll(texts, 100, kNever), ApertiumError) << "the bound holds for the batch";
}

TEST_F(ApertiumEnglishToSpanishTest, GeneratedTextsTranslatedTogetherEqualTheCommandOnEach) {
  std::vector<std::string> parts = kFormatterCharacters;
  parts.insert(parts.end(), {"the", "cat", "sat", "on", "old", "bridge", "he", "said", "no", "rains", "home", "xyzzy",
                             "the", "dog", "is", "big", "and", "red"});
  const std::vector<std::string> texts = generatedTexts(parts, 24, 16);
  // Comparing the whole vectors checks the number of texts as well as their bytes.
  EXPECT_EQ(translator->translateAll(texts, 1'000'000, kNever), eachAlone("/usr/bin/apertium", {mode}, texts));
}

}  // namespace
}  // namespace tolvane::language
