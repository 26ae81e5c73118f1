// A compiled PCRE2 pattern in UTF mode with Unicode properties (\d, \w and
// the POSIX classes follow Unicode). Compiled patterns are immutable and may
// be shared between threads; each match call uses its own match data.
// A subject is checked for valid UTF-8 once per call: `findAll` and
// `forEachMatch` check it before the first match and not again for the
// matches that follow, so a long text costs time in proportion to its length.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// A subject that is not valid UTF-8; it is refused, never matched in part.
class InvalidUtf8Error : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kText;
  static constexpr int kCode = 1;
  // The byte offset at which the encoding first goes wrong.
  explicit InvalidUtf8Error(std::size_t offset);
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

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

  // The leftmost match starting at or after `offset`. These three throw
  // InvalidUtf8Error for a subject that is not valid UTF-8.
  std::optional<Match> find(std::string_view subject, std::size_t offset = 0) const;
  // Every match, left to right, without overlap.
  std::vector<Match> findAll(std::string_view subject) const;
  // The same matches, handed to `visit` one at a time and kept nowhere: a
  // long text then costs no memory in proportion to its matches.
  void forEachMatch(std::string_view subject, const std::function<void(const Match&)>& visit) const;
  bool search(std::string_view subject) const { return find(subject).has_value(); }

 private:
  struct Code;
  std::optional<Match> match(std::string_view subject, std::size_t offset, bool checked) const;
  std::unique_ptr<Code> code_;
};

}  // namespace tolvane
