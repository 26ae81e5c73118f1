/*
 * Turns text with inline markup into plain text plus a list of spans saying what was asked for
 * over which bytes. preprocess finds the markup, copies the visible text to the output and hands
 * each feature string to parseFeature, which tries a number first, then the slash form, then the
 * hash form. A feature that fits none of them leaves its visible text in place without a span.
 */
#include "packages/voxmere/lexora/markup.h"

#include "packages/voxmere/lexora/lexora_matches.h"
#include "packages/voxmere/lexora/text.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace tolvane::voxmere::lexora {
namespace {

// The visible text needs at least one character, the feature may be empty, and nothing may stand
// between "]" and "(".
const Regex& markupPattern() {
  static const Regex re("\\[([^\\]]+)\\]\\(([^)]*)\\)");
  return re;
}

// strtod in the C locale, whatever the process locale is.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

std::optional<double> parseWholeDouble(std::string_view s) {
  if (s.empty() || !cLocale()) return std::nullopt;
  // strtod would skip leading whitespace by itself, so " 1" has to be rejected here.
  if (text::isWhitespace(text::firstCharacter(s))) return std::nullopt;
  const std::string copy(s);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, cLocale());
  // The number must use up the entire string: for "1x" parsing stops at the x and the result is
  // empty.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<FeatureSpan::Kind> parseFeature(std::string_view feature) {
  if (auto value = parseWholeDouble(feature)) return FeatureSpan::Stress{*value};
  // The length check stops a lone "/" from serving as both delimiters; "//" is accepted and gives
  // empty phonemes.
  if (feature.size() >= 2 && feature.front() == '/' && feature.back() == '/') {
    return FeatureSpan::PhonemeOverride{std::string(feature.substr(1, feature.size() - 2))};
  }
  if (feature.size() >= 2 && feature.front() == '#' && feature.back() == '#') {
    return FeatureSpan::NumFlags{std::string(feature.substr(1, feature.size() - 2))};
  }
  return std::nullopt;
}

PreprocessResult preprocess(std::string_view input) {
  std::size_t skip = 0;
  for (auto ch : text::characters(input)) {
    if (!text::isWhitespace(ch)) break;
    skip += ch.size();
  }
  const std::string_view rest = input.substr(skip);
  PreprocessResult result;
  result.text.reserve(rest.size());
  std::size_t previous = 0;
  for (const auto& match : lexoraMatches(markupPattern(), rest)) {
    result.text.append(rest.substr(previous, match.begin - previous));
    const auto [visibleBegin, visibleEnd] = *match.groups[0];
    const auto [featureBegin, featureEnd] = *match.groups[1];
    // Offsets come from the output's length, not the input's: "a [one](1) b" becomes "a one b"
    // with the span 2 to 5.
    const std::size_t start = result.text.size();
    result.text.append(rest.substr(visibleBegin, visibleEnd - visibleBegin));
    const std::size_t end = result.text.size();
    if (auto kind = parseFeature(rest.substr(featureBegin, featureEnd - featureBegin))) {
      result.featureSpans.push_back({start, end, std::move(*kind)});
    }
    previous = match.end;
  }
  result.text.append(rest.substr(previous));
  return result;
}

}  // namespace tolvane::voxmere::lexora
