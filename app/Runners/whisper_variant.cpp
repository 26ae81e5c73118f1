/*
 * Turns the model name of a request into a variant folder name by way of two fixed tables.
 * resolve() picks one key, trims and lower-cases it, and searches the catalogue ids before the
 * aliases. A key found in neither raises UnknownModel, whose message lists the catalogue ids.
 */
#include "app/Runners/whisper_variant.h"

#include <algorithm>
#include <cctype>

namespace tolvane {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// The backward search is bounded by `begin`, so an all-blank text gives an empty string; base()
// turns the reverse position into one past the last character kept.
std::string trimmed(const std::optional<std::string>& text) {
  if (!text) return {};
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text->begin(), text->end(), space);
  auto end = std::find_if_not(text->rbegin(), std::make_reverse_iterator(begin), space).base();
  return std::string(begin, end);
}

// Lists ids in the map's sorted order and leaves the aliases out, although resolve() accepts them
// too.
std::string describe(const std::string& requested) {
  std::string available;
  for (const auto& [id, variant] : WhisperVariant::byCatalogId()) {
    if (!available.empty()) available += ", ";
    available += id;
  }
  return "Unknown Whisper model '" + requested + "' \u2014 available: " + available;
}

}  // namespace

// The base class is initialised before the member, so describe() reads `requested` before it is
// moved from.
WhisperVariant::UnknownModel::UnknownModel(std::string requested)
    : DomainError(kDomain, 1, describe(requested)), requested_(std::move(requested)) {}

const Table& WhisperVariant::byCatalogId() {
  static const Table kTable = {{"whisper-tiny", "openai_whisper-tiny"},
                               {"whisper-base", "openai_whisper-base"},
                               {"whisper-small", "openai_whisper-small"},
                               {"whisper-large-v3", "openai_whisper-large-v3"}};
  return kTable;
}

const Table& WhisperVariant::payloadAliases() {
  // Keys must be lower case, because resolve() lower-cases the key before the lookup; an entry
  // with a capital would never match.
  static const Table kTable = {{"base", "openai_whisper-base"},
                               {"whisper-base", "openai_whisper-base"},
                               {"openai_whisper-base", "openai_whisper-base"},
                               {"turbo", "openai_whisper-large-v3_turbo"},
                               {"large", "openai_whisper-large-v3"},
                               {"large-v3", "openai_whisper-large-v3"},
                               {"large-v3-turbo", "openai_whisper-large-v3_turbo"},
                               {"large_v3_turbo", "openai_whisper-large-v3_turbo"},
                               {"large-v3_turbo", "openai_whisper-large-v3_turbo"},
                               {"openai_whisper-large-v3_turbo", "openai_whisper-large-v3_turbo"}};
  return kTable;
}

std::string WhisperVariant::resolve(const std::optional<std::string>& requestedModelId,
                                    const std::optional<std::string>& payloadHint) {
  const std::string requested = trimmed(requestedModelId);
  // The choice is made after trimming, so an id of blanks alone counts as absent and lets the hint
  // through.
  const std::string key = requested.empty() ? trimmed(payloadHint) : requested;
  if (key.empty()) return std::string(kDefault);
  // Works on a copy to keep the caller's spelling for the error: "  Turbo \n" is trimmed to
  // "Turbo" and looked up as "turbo".
  std::string lower = key;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const Table* table : {&byCatalogId(), &payloadAliases()})
    if (const auto it = table->find(lower); it != table->end()) return it->second;
  throw UnknownModel(key);
}

}  // namespace tolvane
