/*
 * Runs compiled patterns by backtracking over the node graph. search() tries each start position
 * with one Matcher; step() walks a sequence of nodes, and what must follow a group, branch or
 * iteration travels along as a chain of Cont records. When a sequence ends, resume() takes up the
 * chain, and a match is complete once the chain is empty. A step counter switches on a table of
 * failed runs when a search gets expensive.
 */
#include <vector>

#include "engine/core/error.h"
#include "engine/text/regex.h"
#include "engine/text/unicode.h"

namespace nerrin {
namespace {

using Node = Regex::Node;
using Kind = Node::Kind;

// Folds ASCII letters plus the two other characters that case-fold to one. Both sides of a
// comparison go through it.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x017F) return 's';  // long s
  if (c == 0x212A) return 'k';  // Kelvin sign
  return c;
}

// What to do once the current sequence has matched: continue with a node, or
// (for a loop) try another iteration of a repeat.
struct Cont {
  const Node* node = nullptr;
  // Records live in the stack frames of the calls that made them and are linked by pointer, so
  // they must not be kept after those calls return.
  const Cont* up = nullptr;
  const Node* loop = nullptr;  // the Repeat node of a loop continuation
  int count = 0;
  std::size_t start = 0;
};

}  // namespace

bool Regex::ClassItem::accepts(char32_t c) const {
  switch (kind) {
    case RangeItem:
      return lo <= c && c <= hi;
    case CategoryItem:
      // Comparing with negated flips the result for a negated category.
      return (((mask >> unicode::category(c)) & 1u) != 0) != negated;
    case SpaceItem:
      return unicode::is_space(c);
    default:
      return !unicode::is_space(c);
  }
}

bool Regex::Node::test(char32_t c) const {
  switch (kind) {
    case Kind::Char:
      return icase ? fold(c) == fold(ch) : c == ch;
    case Kind::Any:
      return c != 0x0A;
    case Kind::Class:
      // The first item that accepts decides; a class without items accepts nothing, or everything
      // when negated.
      for (const ClassItem& item : items) {
        if (item.accepts(c)) return !negated;
      }
      return negated;
    default:
      return false;
  }
}

class Regex::Matcher {
 public:
  // The threshold is 1024 steps plus 64 per code point: 7424 for a text of 100.
  Matcher(std::u32string_view text, std::size_t nodes)
      : text_(text), nodes_(nodes), memoAfter_(1024 + kStepsBeforeMemo * static_cast<std::uint64_t>(text.size())) {}

  // With nothing to continue with (`cont` null), whether `node` matches at
  // `pos` depends on those two alone: a failure found once is remembered.
  bool run(const Node* node, std::size_t pos, const Cont* cont, std::size_t* end) const {
    if (node == nullptr || cont != nullptr) return step(node, pos, cont, end);
    // Only runs with nothing to follow are counted. Failures before the threshold are not
    // recorded, so each may be worked out once more.
    if (++steps_ > memoAfter_) {
      // One bit per node and position, made the first time it is needed.
      if (failed_.empty()) failed_.assign((nodes_ * (text_.size() + 1) + 63) / 64, 0);
      // Each node has a row of size + 1 bits, since a run may start at the very end. In a text of
      // 9, node 2 at position 9 uses bit 2 * 10 + 9 = 29.
      const std::size_t bit = static_cast<std::size_t>(node->id) * (text_.size() + 1) + pos;
      const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
      if ((failed_[bit / 64] & mask) != 0) return false;
      if (step(node, pos, nullptr, end)) return true;
      failed_[bit / 64] |= mask;
      return false;
    }
    return step(node, pos, nullptr, end);
  }

 private:
  // Simple tests advance within the loop; nodes that need a choice return from it, handing on what
  // follows them.
  bool step(const Node* node, std::size_t pos, const Cont* cont, std::size_t* end) const {
    for (; node != nullptr; node = node->next) {
      switch (node->kind) {
        case Kind::Char:
        case Kind::Class:
        case Kind::Any:
          if (pos >= text_.size() || !node->test(text_[pos])) return false;
          ++pos;
          break;
        case Kind::LineStart:
          if (pos != 0 && text_[pos - 1] != 0x0A) return false;
          break;
        case Kind::LineEnd:
          if (pos != text_.size() && text_[pos] != 0x0A) return false;
          break;
        case Kind::Lookahead: {
          std::size_t ignored = 0;
          // Matched on its own with its end discarded, so pos does not move. Equality means
          // failure: no match for a positive lookahead, a match for a negative one.
          if (run(node->child, pos, nullptr, &ignored) == node->negate) return false;
          break;
        }
        case Kind::Group: {
          // Nothing after the group: its end resumes `cont` itself.
          const Cont after{node->next, cont};
          return run(node->child, pos, node->next != nullptr ? &after : cont, end);
        }
        case Kind::Alternation: {
          const Cont after{node->next, cont};
          // Each branch is run together with everything that follows, so a later failure comes
          // back here and tries the next branch.
          for (const Node* branch : node->alternatives) {
            if (run(branch, pos, node->next != nullptr ? &after : cont, end)) return true;
          }
          return false;
        }
        case Kind::Repeat:
          if (node->child != nullptr && node->child->single()) return repeat_char(node, pos, cont, end);
          return loop(node, 0, pos, pos, cont, end);
      }
    }
    return resume(pos, cont, end);
  }

  bool resume(std::size_t pos, const Cont* cont, std::size_t* end) const {
    for (; cont != nullptr; cont = cont->up) {
      // Passes on cont->up, not cont, because this record has now been used.
      if (cont->loop != nullptr) return loop(cont->loop, cont->count, pos, cont->start, cont->up, end);
      if (cont->node != nullptr) return run(cont->node, pos, cont->up, end);
    }
    *end = pos;
    return true;
  }

  // A repeat of one code-point test: a scan and a retry loop, no recursion.
  bool repeat_char(const Node* node, std::size_t pos, const Cont* cont, std::size_t* end) const {
    const Node* child = node->child;
    // Capping the scan at the remaining text keeps every index below in bounds.
    std::size_t limit = text_.size() - pos;
    if (node->max >= 0 && static_cast<std::size_t>(node->max) < limit) limit = static_cast<std::size_t>(node->max);
    std::size_t k = 0;
    while (k < limit && child->test(text_[pos + k])) ++k;
    const auto min = static_cast<std::size_t>(node->min);
    if (k < min) return false;
    switch (node->mode) {
      case Node::Possessive:
        // Gives nothing back: if the rest fails after the longest run, the repeat fails.
        return run(node->next, pos + k, cont, end);
      case Node::Lazy:
        for (std::size_t n = min; n <= k; ++n) {
          if (run(node->next, pos + n, cont, end)) return true;
        }
        return false;
      default:
        // Decrementing inside the test lets the unsigned n stop correctly at 0: with k = 2 and min
        // = 0 it tries 2, 1, 0.
        for (std::size_t n = k + 1; n-- > min;) {
          if (run(node->next, pos + n, cont, end)) return true;
        }
        return false;
    }
  }

  // count: iterations completed; start: where the last one began.
  bool loop(const Node* node, int count, std::size_t pos, std::size_t start, const Cont* cont,
            std::size_t* end) const {
    // Another iteration is allowed only if the previous one moved, since an empty one could be
    // repeated at the same position without progress.
    const bool allowed = (node->max < 0 || count < node->max) && (count == 0 || pos != start);
    switch (node->mode) {
      case Node::Possessive: {
        int n = count;
        std::size_t at = pos;
        while (node->max < 0 || n < node->max) {
          std::size_t after = 0;
          // With no continuation, an iteration's inner choices are final once it matches.
          if (!run(node->child, at, nullptr, &after)) break;
          ++n;
          if (after == at) break;
          at = after;
        }
        if (n < node->min) return false;
        return run(node->next, at, cont, end);
      }
      case Node::Lazy: {
        // Lazy tries to leave first and iterates only if the rest fails; greedy below does the
        // reverse.
        if (count >= node->min && run(node->next, pos, cont, end)) return true;
        if (!allowed) return false;
        const Cont again{nullptr, cont, node, count + 1, pos};
        return run(node->child, pos, &again, end);
      }
      default: {
        if (allowed) {
          // Saves pos as the start of this iteration, so the next loop() call can tell whether it
          // consumed anything.
          const Cont again{nullptr, cont, node, count + 1, pos};
          if (run(node->child, pos, &again, end)) return true;
        }
        if (count < node->min) return false;
        return run(node->next, pos, cont, end);
      }
    }
  }

  std::u32string_view text_;
  const std::size_t nodes_;
  const std::uint64_t memoAfter_;
  // Mutable because the matching methods are const; each search has its own Matcher, so threads
  // share none of this.
  mutable std::uint64_t steps_ = 0;
  // Bit node id * (text size + 1) + position: that run, with nothing after
  // it, failed.
  mutable std::vector<std::uint64_t> failed_;
};

bool Regex::search(std::u32string_view text, std::size_t start, std::size_t* begin, std::size_t* end) const {
  if (start > text.size()) return false;
  const Matcher matcher(text, nodes_.size());
  // Includes p == text.size(), where an empty match is still possible. Recorded failures stay
  // valid for later starts because they depend only on node and position.
  for (std::size_t p = start; p <= text.size(); ++p) {
    if (matcher.run(root_, p, nullptr, end)) {
      *begin = p;
      return true;
    }
  }
  // On failure neither *begin nor *end has been written.
  return false;
}

}  // namespace nerrin
