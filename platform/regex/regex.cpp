#include "platform/regex/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace tolvane {
namespace {
constexpr uint32_t kMaxCaptureGroups = 15;
}  // namespace

InvalidUtf8Error::InvalidUtf8Error(std::size_t offset)
    : DomainError(kDomain, kCode, "The text is not valid UTF-8 (at byte " + std::to_string(offset) + ")."),
      offset_(offset) {}

struct Regex::Code {
  pcre2_code* code = nullptr;
  uint32_t groups = 0;
  ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, bool caseless) : code_(std::make_unique<Code>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
  if (caseless) options |= PCRE2_CASELESS;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                              nullptr);
  if (!code_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("regular expression does not compile at " + std::to_string(offset) + ": " +
                           reinterpret_cast<const char*>(message));
  }
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &code_->groups);
  if (code_->groups > kMaxCaptureGroups) throw std::logic_error("regular expression has too many groups");
  // JIT is an optimisation only; the interpreter gives the same matches.
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t offset) const {
  return match(subject, offset, false);
}

// `checked`: the subject was already found valid and `offset` lies on a
// character boundary, so PCRE2 need not walk the whole subject again.
std::optional<Regex::Match> Regex::match(std::string_view subject, std::size_t offset, bool checked) const {
  if (offset > subject.size()) return std::nullopt;
  // One match block per thread, large enough for every pattern here; a
  // conversion runs thousands of matches, each would otherwise allocate.
  thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create(kMaxCaptureGroups + 1, nullptr), &pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  const uint32_t groups = code_->groups;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                       checked ? PCRE2_NO_UTF_CHECK : 0, data.get(), nullptr);
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
    throw InvalidUtf8Error(pcre2_get_startchar(data.get()));
  }
  // No match, or a limit reached: no match.
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  const uint32_t pairs = groups + 1;
  Match match{ovector[0], ovector[1], {}};
  for (uint32_t i = 1; i < pairs; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) {
      match.groups.emplace_back(std::nullopt);
    } else {
      match.groups.emplace_back(std::make_pair(ovector[2 * i], ovector[2 * i + 1]));
    }
  }
  return match;
}

std::vector<Regex::Match> Regex::findAll(std::string_view subject) const {
  std::vector<Match> out;
  forEachMatch(subject, [&out](const Match& m) { out.push_back(m); });
  return out;
}

void Regex::forEachMatch(std::string_view subject, const std::function<void(const Match&)>& visit) const {
  std::size_t offset = 0;
  bool first = true;
  while (offset <= subject.size()) {
    // The first call checks the encoding; the later ones start on boundaries.
    auto m = match(subject, offset, !first);
    first = false;
    if (!m) break;
    if (m->end == m->begin) {
      // An empty match: step over one whole UTF-8 character so matching ends.
      std::size_t next = m->end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      offset = next;
    } else {
      offset = m->end;
    }
    visit(*m);
  }
}

}  // namespace tolvane
