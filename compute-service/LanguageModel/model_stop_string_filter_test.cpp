/*
 * Feeds pieces of text through the stop string filter and compares the result after every piece.
 * One filter serves all pieces of a case, so later results depend on what earlier pieces left
 * pending.
 */
#include "compute-service/LanguageModel/model_stop_string_filter.h"

#include <gtest/gtest.h>

namespace tolvane::lm {
namespace {

using R = ModelStopStringFilter::Result;

// The results pair with the pieces by index, so there must be at least as many results as pieces.
struct Case {
  const char* name;
  std::set<std::string> stopStrings;
  std::vector<std::string> pieces;
  std::vector<R> results;
};

TEST(ModelStopStringFilterTest, Pieces) {
  // In "xab" the string "ab" starts at 1 and "b" at 2; cutting at "b" would let "xa" through.
  const Case cases[] = {
      {"held back then dropped",
       {"END"},
       {"he", "llo E", "N", "D and more", "x"},
       {{"he", false}, {"llo ", false}, {std::nullopt, false}, {std::nullopt, true}, {std::nullopt, true}}},
      {"earliest start wins", {"ab", "b"}, {"xab"}, {{"x", true}}},
      {"case sensitive", {"END"}, {"end"}, {{"end", false}}},
      {"no stop strings", {}, {"a", ""}, {{"a", false}, {std::nullopt, false}}},
      {"empty stop string ignored", {""}, {"a"}, {{"a", false}}},
      {"one character never held", {"!"}, {"ab", "c!d"}, {{"ab", false}, {"c", true}}},
      {"hold back counts characters", {"éé"}, {"aé", "b"}, {{"a", false}, {"éb", false}}},
  };
  for (const Case& c : cases) {
    ModelStopStringFilter filter(c.stopStrings);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(filter.process(c.pieces[i]), c.results[i]) << c.name << " " << i;
  }
}

TEST(ModelStopStringFilterTest, PendingIsTakenAtTheEnd) {
  ModelStopStringFilter filter({"END"});
  EXPECT_EQ(filter.process("abcEN"), (R{"abc", false}));
  EXPECT_EQ(filter.takePending(), "EN");
  // Taking the pending text also empties it, so it cannot be emitted twice.
  EXPECT_EQ(filter.takePending(), "");
}

}  // namespace
}  // namespace tolvane::lm
