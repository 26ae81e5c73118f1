#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerrin {

// A backtracking regular expression over UTF-32 text, with the syntax that
// tokenizer split patterns use: alternation, non-capturing and (?i:...)
// groups, lookahead, greedy/lazy/possessive and counted repeats, classes,
// general-category properties, \s, \d and line anchors. Anything else is
// refused when compiling. Matching is leftmost-first, as in Perl-style engines.
//
// A compiled Regex is immutable; any number of threads may search it at once.
class Regex {
 public:
  struct ClassItem {
    enum Kind : std::uint8_t { RangeItem = 0, CategoryItem = 1, SpaceItem = 2, NotSpaceItem = 3 };
    std::uint8_t kind = RangeItem;
    char32_t lo = 0;
    char32_t hi = 0;
    std::uint32_t mask = 0;  // bit n: general category n
    bool negated = false;

    bool accepts(char32_t c) const;
  };

  struct Node {
    enum class Kind : std::int32_t {
      Char = 0,
      Class = 1,
      Any = 2,
      Group = 3,
      Alternation = 4,
      Repeat = 5,
      Lookahead = 6,
      LineStart = 7,
      LineEnd = 8,
    };
    enum Mode : std::int32_t { Greedy = 0, Lazy = 1, Possessive = 2 };

    Kind kind = Kind::Char;
    const Node* next = nullptr;
    char32_t ch = 0;
    bool icase = false;
    std::vector<ClassItem> items;
    bool negated = false;
    const Node* child = nullptr;
    std::vector<const Node*> alternatives;  // a null head is an empty branch
    std::int32_t min = 0;
    std::int32_t max = -1;  // -1: no upper bound
    std::int32_t mode = Greedy;
    bool negate = false;
    std::uint32_t id = 0;  // its place among the pattern's nodes

    // The one-code-point test of Char, Class and Any; false for other kinds.
    bool test(char32_t c) const;
    // A lone Char, Class or Any: repeated by a scan, without recursion.
    bool single() const {
      return next == nullptr && (kind == Kind::Char || kind == Kind::Class || kind == Kind::Any);
    }
  };

  // A match recurses once per group it enters and once per iteration of a
  // repeated group (a single code-point test repeats without recursion).
  // Patterns whose matches could recurse deeper than this, and greedy or lazy
  // group repeats without an upper bound, are refused when compiling, so that
  // a search never fails or runs out of stack on long input.
  static constexpr std::uint64_t kMaxMatchDepth = 1024;

  // A search that has taken this many steps per code point of its text
  // (beyond a small allowance) stops retrying what already failed: from then
  // on each node fails at most once at each position when nothing follows
  // it, so patterns such as a*a*a*a*b cost polynomial rather than
  // exponential time on long runs of one letter.
  static constexpr std::uint64_t kStepsBeforeMemo = 64;

  Regex() = default;
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Compiles a UTF-8 pattern; fails with "regex: <what> at offset <n> in
  // /<pattern>/" on a syntax error or a pattern that nests too deeply.
  static Regex compile(std::string_view pattern);

  // Finds the first position p >= start where the pattern matches and
  // stores [p, end of match) in *begin and *end. Matches may be empty.
  bool search(std::u32string_view text, std::size_t start, std::size_t* begin, std::size_t* end) const;

 private:
  class Parser;
  class Matcher;

  std::vector<std::unique_ptr<Node>> nodes_;
  const Node* root_ = nullptr;
};

}  // namespace nerrin
