#include "compute-service/Language/apertium_translator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/exec/cancellation_error.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/process/run_program.h"

namespace tolvane::language {
namespace {

using namespace std::chrono_literals;
using Stages = std::vector<std::vector<std::string>>;

const auto kNever = [] {};

TEST(ApertiumTranslatorTest, ModesParseIntoFixedArgumentVectors) {
  const Stages parsed = ApertiumTranslator::parseMode(
      "lt-proc '/usr/share/a b.bin' | apertium-tagger -g $2 '/x.prob' |lt-proc $1 '/g.bin'\n");
  const Stages expected = {{"/usr/bin/lt-proc", "/usr/share/a b.bin"},
                           {"/usr/bin/apertium-tagger", "-g", "/x.prob"},
                           {"/usr/bin/lt-proc", "-g", "/g.bin"}};
  EXPECT_EQ(parsed, expected);
}

TEST(ApertiumTranslatorTest, ModesWithShellSyntaxOrUnknownProgramsAreRefused) {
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
  for (int i = 0; i < 40; ++i) long_chain += " | cat";
  EXPECT_THROW(ApertiumTranslator::parseMode(long_chain), ApertiumError);
}

TEST(ApertiumTranslatorTest, PipelinesPassBytesAndStopAtTheirBounds) {
  const std::string input(300'000, 'x');
  EXPECT_EQ(runPipeline({{"/bin/cat"}, {"/bin/cat"}}, input, 1'000'000, 10s, kNever), input);
  EXPECT_THROW(runPipeline({{"/bin/cat"}}, input, 1'000, 10s, kNever), ApertiumError) << "output bound";
  EXPECT_THROW(runPipeline({{"/bin/cat"}, {"/bin/false"}}, "text", 1'000, 10s, kNever), ApertiumError)
      << "a failing stage";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(runPipeline({{"/bin/sleep", "30"}}, "", 1'000, 200ms, kNever), ApertiumError) << "deadline";
  EXPECT_THROW(runPipeline({{"/bin/sleep", "30"}}, "", 1'000, 30s, [] { throw exec::CancellationError(); }),
               exec::CancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the children were killed, not awaited";
}

TEST(ApertiumTranslatorTest, TranslationEqualsTheApertiumCommand) {
  const auto pairs = installedApertiumPairs();
  const auto pair = findApertiumPair(pairs, "en", "es");
  if (!pair) GTEST_SKIP() << "apertium-eng-spa is not installed";
  const ApertiumTranslator translator = ApertiumTranslator::load(*pair, apertiumModesDirectory(), 60s);
  EXPECT_EQ(translator.stages().front().front(), "/usr/bin/apertium-destxt");
  EXPECT_EQ(translator.stages().back().front(), "/usr/bin/apertium-retxt");
  // One at a time, and all together through the null-flush chain: each equals
  // the command run on that text alone.
  const std::vector<std::string> texts = {
      "The cat sat on the mat, and I would like a cup of coffee.",
      "Where is the station?\nIt is near the old [bridge].",
      "  xyzzy words  ",
      "He said: \"no\" ^$ @ / \\ < > { }",
      "Run",
      "If it rains tomorrow, we will stay at home and watch a film.",
  };
  testing::TempDir dir;
  std::vector<std::string> references;
  for (const std::string& text : texts) {
    std::ofstream(dir / "in.txt", std::ios::binary) << text;
    const testing::ProgramRun reference = testing::runProgram("/usr/bin/apertium", {pair->mode, dir.file("in.txt")});
    ASSERT_EQ(reference.exitStatus, 0) << reference.err;
    references.push_back(reference.out);
  }
  EXPECT_EQ(translator.translate(texts[0], 1'000'000, kNever), references[0]);
  EXPECT_EQ(translator.translateAll(texts, 1'000'000, kNever), references);
  EXPECT_THROW(translator.translateAll(texts, 100, kNever), ApertiumError) << "the bound holds for the batch";
}

}  // namespace
}  // namespace tolvane::language
