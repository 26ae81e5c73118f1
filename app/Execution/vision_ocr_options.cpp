/*
 * Reads the settings of a text-recognition job from loosely typed JSON and writes them back in one
 * fixed form. Small typed readers return nothing for a missing or mistyped value, and parsing
 * starts from the defaults and overwrites a setting only when its reader and range check succeed.
 * Writing uses keys that parsing understands, so settings can pass through both. A separate
 * function words the warning for pages without text.
 */
#include "app/Execution/vision_ocr_options.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

using Format = VisionOCROptions::OutputFormat;

// The pointer refers into `object` and lasts only as long as it does. A value that is no object
// has no members, which is how a non-object options value ends up as the defaults.
const json::Json* member(const json::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* stringAt(const json::Json& object, const char* key) {
  const json::Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<bool> boolAt(const json::Json& object, const char* key) {
  const json::Json* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// An array whose members are all strings, else none.
std::optional<std::vector<std::string>> stringsAt(const json::Json& object, const char* key) {
  const json::Json* value = member(object, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *value) {
    // One member of another type discards the whole list: ["a",2] gives none, not ["a"].
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Spaces and tabs only: line breaks stay.
bool isBlank(char32_t c) { return c == 0x09 || unicode::isSpaceSeparator(c); }

std::string trimBlanks(std::string_view text) { return unicode::trimCodePoints(text, isBlank); }

std::string lowercase(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The whole string a C-locale floating literal (strtod's syntax), not led by
// white space.
std::optional<double> parseLiteral(const std::string& text) {
  // strtod_l would skip leading white space by itself, so " 0.05" has to be refused beforehand.
  if (text.empty() || std::strchr(" \t\n\v\f\r", text.front()) != nullptr) return std::nullopt;
  // Created once and kept for the life of the process. It fixes the decimal point as a dot
  // whatever locale the process has set.
  static locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, c);
  // The first test catches text with no number in it, the second a number with something after it,
  // such as "0.05x".
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return value;
}

// Strings such as "nan" and "inf" are valid literals, so callers must expect values that are not
// finite. Booleans give none.
std::optional<double> numeric(const json::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return parseLiteral(value->get<std::string>());
  return std::nullopt;
}

// Trimmed entries of 1..maximum characters, at most `keep` of them.
std::vector<std::string> usable(const std::vector<std::string>& entries, std::size_t maximum, std::size_t keep) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string trimmed = trimBlanks(entry);
    // Length is counted in graphemes, not bytes, so accented letters do not use up the limit
    // faster.
    const std::size_t characters = unicode::graphemeCount(trimmed);
    if (characters == 0 || characters > maximum) continue;
    // Tested after the unusable entries are skipped, so blank or overlong ones do not count
    // towards `keep`.
    if (out.size() == keep) break;
    out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace

const VisionOCROptions& VisionOCROptions::defaults() {
  static const VisionOCROptions kDefault;
  return kDefault;
}

VisionOCROptions VisionOCROptions::parse(const json::Json& options, std::int64_t hardPageCap) {
  VisionOCROptions out = defaults();

  // A list of strings settles the matter even when nothing in it is usable:
  // {"languages":[],"language":"de-DE"} keeps "en-US". Only a value that is no such list lets the
  // single-string forms be tried.
  if (const auto list = stringsAt(options, "languages")) {
    const std::vector<std::string> kept = usable(*list, 16, 16);
    if (!kept.empty()) out.languages = kept;
  } else {
    const std::string* single = stringAt(options, "languages");
    if (single == nullptr) single = stringAt(options, "language");
    if (single != nullptr) {
      const std::vector<std::string> kept = usable({*single}, 16, 1);
      if (!kept.empty()) out.languages = kept;
    }
  }
  if (const auto value = boolAt(options, "auto_detect_language")) out.autoDetectLanguage = *value;
  if (const auto value = boolAt(options, "language_correction")) out.usesLanguageCorrection = *value;
  // Unlike languages, an empty outcome is stored, since having no custom words is a valid setting.
  if (const auto list = stringsAt(options, "custom_words")) out.customWords = usable(*list, 64, 200);
  // NaN fails both comparisons, so it leaves the height unset.
  if (const auto height = numeric(member(options, "minimum_text_height")); height && *height > 0 && *height <= 1) {
    out.minimumTextHeight = static_cast<float>(*height);
  }
  if (const json::Json* region = member(options, "region_of_interest"); region != nullptr && region->is_object()) {
    const auto x = numeric(member(*region, "x"));
    const auto y = numeric(member(*region, "y"));
    const auto w = numeric(member(*region, "width"));
    const auto h = numeric(member(*region, "height"));
    // The 0.0001 of slack absorbs rounding in fractions meant to add up to 1: 0.5 + 0.50005
    // passes, 0.5 + 0.6 does not. One missing or unusable number drops the whole region.
    if (x && y && w && h && *w > 0 && *h > 0 && *x >= 0 && *y >= 0 && *x + *w <= 1.0001 && *y + *h <= 1.0001) {
      // Only width and height are capped at 1, so 1.00005 becomes 1 while 0.50005 is stored
      // unchanged.
      out.regionOfInterest = Rect{*x, *y, std::min(*w, 1.0), std::min(*h, 1.0)};
    }
  }
  // A boolean "fast" wins over "recognition_level"; a "fast" of another type, such as "yes", is
  // passed over and the level decides.
  if (const auto fast = boolAt(options, "fast")) {
    out.fast = *fast;
  } else if (const std::string* level = stringAt(options, "recognition_level")) {
    out.fast = lowercase(*level) == "fast";
  }
  // The key's mere presence shuts out "structured", even if its value is a number or an unknown
  // name; the format then stays blocks.
  if (member(options, "output_format") != nullptr) {
    if (const std::string* format = stringAt(options, "output_format")) {
      const std::string lower = lowercase(*format);
      if (lower == "text" || lower == "plain" || lower == "txt") out.outputFormat = Format::text;
      if (lower == "markdown" || lower == "md") out.outputFormat = Format::markdown;
      if (lower == "json" || lower == "blocks" || lower == "structured") out.outputFormat = Format::blocks;
    }
  } else if (const auto structured = boolAt(options, "structured"); structured && !*structured) {
    out.outputFormat = Format::text;
  }
  // Infinity is clamped like any large number, to 400; 50 becomes 72.
  if (const auto dpi = numeric(member(options, "dpi"))) {
    // Not a number keeps the default: only a finite resolution in 72...400
    // ever reaches the rasteriser.
    if (!std::isnan(*dpi)) out.dpi = std::clamp(*dpi, 72.0, 400.0);
  }
  // The cap replaces the default of 64, so a job without "max_pages" gets the caller's cap.
  out.maxPages = hardPageCap;
  // An infinite value or one past 2^63 has no page count: the cap stands.
  if (const auto pages = numeric(member(options, "max_pages")); pages && *pages >= 1 && *pages < 9.2e18) {
    // The fraction is dropped, 2.9 giving 2. The upper bound tested above keeps the conversion to
    // a 64-bit integer defined.
    out.maxPages = std::min(static_cast<std::int64_t>(std::trunc(*pages)), hardPageCap);
  }
  return out;
}

json::Json VisionOCROptions::normalized() const {
  json::Json out = json::Json::object();
  out["languages"] = languages;
  out["auto_detect_language"] = autoDetectLanguage;
  out["language_correction"] = usesLanguageCorrection;
  out["custom_words"] = customWords;
  out["fast"] = fast;
  out["output_format"] = rawValue(outputFormat);
  out["max_pages"] = maxPages;
  out["dpi"] = dpi;
  // Left out when unset, because parsing has no value that means "none"; absence is what says it.
  if (minimumTextHeight) out["minimum_text_height"] = *minimumTextHeight;
  if (regionOfInterest) {
    out["region_of_interest"] = {{"x", regionOfInterest->x},
                                 {"y", regionOfInterest->y},
                                 {"width", regionOfInterest->width},
                                 {"height", regionOfInterest->height}};
  }
  return out;
}

const char* rawValue(VisionOCROptions::OutputFormat format) {
  switch (format) {
    case Format::text:
      return "text";
    case Format::markdown:
      return "markdown";
    case Format::blocks:
      // Leaves the switch so that the last return also serves a value outside the enumeration.
      break;
  }
  return "blocks";
}

std::optional<VisionOCROptions::OutputFormat> outputFormatFromRaw(const std::string& raw) {
  // Exact spellings only: "md" or "Markdown", which parse accepts, give none here.
  if (raw == "text") return Format::text;
  if (raw == "blocks") return Format::blocks;
  if (raw == "markdown") return Format::markdown;
  return std::nullopt;
}

}  // namespace tolvane

namespace tolvane {

std::optional<json::Json> noTextWarning(const std::vector<std::int64_t>& emptyPages) {
  if (emptyPages.empty()) return std::nullopt;
  std::string numbers;
  // Pages 2 and 5 become "2, 5", with the separator placed before each number but the first.
  for (std::size_t i = 0; i < emptyPages.size(); ++i) numbers += (i > 0 ? ", " : "") + std::to_string(emptyPages[i]);
  return json::Json{{"code", "no_text_found"},
                    {"message", std::string(emptyPages.size() == 1 ? "No text was recognised on page " : "No text was recognised on pages ") +
                                    numbers + "."},
                    {"pages", emptyPages}};
}

}  // namespace tolvane
