// A compiled PCRE2 pattern in UTF mode with Unicode properties (\d, \w and
// the POSIX classes follow Unicode). Compiled patterns are immutable and may
// be shared between threads; each match call uses its own match data.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvane {

class Regex {
 public:
  struct Match {
    std::size_t begin;
    std::size_t end;
    // Capture groups as byte ranges; an unset group is absent.
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
  };

  // Throws std::logic_error when the pattern does not compile: patterns are
  // constants of this module, so that is a programming error.
  explicit Regex(std::string_view pattern, bool caseless = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The leftmost match starting at or after `offset`.
  std::optional<Match> find(std::string_view subject, std::size_t offset = 0) const;
  // Every match, left to right, without overlap.
  std::vector<Match> findAll(std::string_view subject) const;
  bool search(std::string_view subject) const { return find(subject).has_value(); }

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace tolvane
