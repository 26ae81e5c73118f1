/*
 * Rewrites phoneme strings by looking at their stress marks and their last character. Stress
 * changes either strip or swap marks in place, or put a new mark at the front and let restress
 * carry it to the vowel it belongs to. The three suffix functions share one pattern: an absent or
 * empty stem gives an absent result, and otherwise the final sound and the dialect choose the
 * ending. The sound classes come from the shared tables, so an edit there changes the results
 * here.
 */
#include "packages/voxmere/lexora/phonetics.h"

#include "packages/voxmere/lexora/tables.h"
#include "packages/voxmere/lexora/text.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tolvane::voxmere::lexora {
namespace {

bool hasPrimary(const std::string& s) { return s.find(kPrimaryStress) != std::string::npos; }
bool hasSecondary(const std::string& s) { return s.find(kSecondaryStress) != std::string::npos; }

bool hasVowel(const std::string& s) {
  for (char32_t c : text::scalars(s)) {
    if (vowels().contains(c)) return true;
  }
  return false;
}

// Moves every stress mark to directly before the next vowel.
std::string restress(const std::string& s) {
  // Each character gets its index as a sort key, and a stress mark gets a key just below that of
  // the next vowel. For "ˌkæt" the keys are 1.5, 1, 2 and 3, which sort to "kˌæt". A mark with no
  // vowel after it keeps its own index and stays where it is.
  auto chars = text::characters(s);
  std::vector<std::pair<double, std::string_view>> positioned;
  positioned.reserve(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    double position = static_cast<double>(i);
    if (stresses().contains(chars[i])) {
      for (std::size_t j = i; j < chars.size(); ++j) {
        if (vowels().contains(chars[j])) {
          position = static_cast<double>(j) - 0.5;
          break;
        }
      }
    }
    positioned.emplace_back(position, chars[i]);
  }
  // Stability matters when two marks aim at the same vowel: their keys are equal, and they must
  // keep their order.
  std::stable_sort(positioned.begin(), positioned.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(s.size());
  for (const auto& [position, ch] : positioned) out += ch;
  return out;
}

// A last character built from several scalars, such as a letter with a combining mark, matches no
// set.
bool endsWithOneOf(std::string_view last, std::u32string_view set) {
  if (!text::isSingleScalar(last)) return false;
  return set.find(text::firstScalar(last)) != std::u32string_view::npos;
}

}  // namespace

Phonemes applyStress(const Phonemes& phonemes, std::optional<double> stress) {
  if (!phonemes) return std::nullopt;
  if (!stress) return phonemes;
  const std::string& ps = *phonemes;
  const double level = *stress;
  if (level < -1) return text::removeAll(text::removeAll(ps, kPrimaryStress), kSecondaryStress);
  // Existing secondaries go first, because after the swap they could not be told from the demoted
  // primary: "ˈɛkˌsɪt" becomes "ˌɛksɪt". Level 0 without a primary falls through to the next rule,
  // and -0.5 without one ends unchanged.
  if (level == -1 || ((level == 0 || level == -0.5) && hasPrimary(ps))) {
    return text::replaceAll(text::removeAll(ps, kSecondaryStress), kPrimaryStress, kSecondaryStress);
  }
  const bool anyStress = hasPrimary(ps) || hasSecondary(ps);
  if (level == 0 || level == 0.5 || level == 1) {
    // Without a vowel the new mark would have nowhere to go and would stay at the front, so such
    // strings are returned as they are.
    if (anyStress || !hasVowel(ps)) return ps;
    return restress(std::string(kSecondaryStress) + ps);
  }
  // Level 1 has already returned above, so promotion happens just for levels over 1. It must come
  // before the next test, which returns any stressed string unchanged.
  if (level >= 1 && !hasPrimary(ps) && hasSecondary(ps)) return text::replaceAll(ps, kSecondaryStress, kPrimaryStress);
  if (level > 1) {
    if (anyStress || !hasVowel(ps)) return ps;
    return restress(std::string(kPrimaryStress) + ps);
  }
  // Levels between the named ones, such as 0.7, end here with the string untouched.
  return ps;
}

int stressWeight(const Phonemes& phonemes) {
  if (!phonemes) return 0;
  int weight = 0;
  // "ˈOk" weighs 1 + 2 + 1 = 4.
  for (auto ch : text::characters(*phonemes)) weight += diphthongs().contains(ch) ? 2 : 1;
  return weight;
}

Phonemes pluralSuffix(const Phonemes& stem, bool british) {
  if (!stem || stem->empty()) return std::nullopt;
  auto last = text::lastCharacter(*stem);
  // Voiceless endings take "s", sibilants take a vowel and "z", and the rest take a bare "z". The
  // two sets share no sound, so their order does not matter.
  if (endsWithOneOf(last, U"ptkf\u03B8")) return *stem + "s";
  if (endsWithOneOf(last, U"sz\u0283\u0292\u02A7\u02A4")) return *stem + (british ? "\u026Az" : "\u1D7Bz");
  return *stem + "z";
}

Phonemes edSuffix(const Phonemes& stem, bool british) {
  if (!stem || stem->empty()) return std::nullopt;
  auto last = text::lastCharacter(*stem);
  // Here "s" and the voiceless sibilants count as plain voiceless endings. "t" is left out of the
  // set because it needs a vowel before the "d", as worked out below.
  if (endsWithOneOf(last, U"pkf\u03B8\u0283s\u02A7")) return *stem + "t";
  if (last == "d") return *stem + (british ? "\u026Ad" : "\u1D7Bd");
  if (last != "t") return *stem + "d";
  // A stem of "t" alone has no sound before it to test, so it takes this ending in both dialects.
  if (british || text::characterCount(*stem) == 1) return *stem + "\u026Ad";
  std::string_view beforeT = text::dropLast(*stem, 1);
  // In American speech a "t" after one of the usTaus sounds becomes a flap: "ɹæt" gives "ɹæɾᵻd",
  // while "hɔlt" keeps its "t" and gives "hɔltᵻd".
  if (usTaus().contains(text::lastCharacter(beforeT))) return std::string(beforeT) + "\u027E\u1D7Bd";
  return *stem + "\u1D7Bd";
}

Phonemes ingSuffix(const Phonemes& stem, bool british) {
  if (!stem || stem->empty()) return std::nullopt;
  auto last = text::lastCharacter(*stem);
  if (british) {
    // British stems ending in a schwa or a length mark get no result, so the caller must be ready
    // for an absent value even from a non-empty stem.
    if (last == "\u0259" || last == "\u02D0") return std::nullopt;
    return *stem + "\u026A\u014B";
  }
  // The length check ensures that a character is left before the "t" to look up.
  if (last == "t" && text::characterCount(*stem) >= 2) {
    std::string_view beforeT = text::dropLast(*stem, 1);
    if (usTaus().contains(text::lastCharacter(beforeT))) return std::string(beforeT) + "\u027E\u026A\u014B";
  }
  return *stem + "\u026A\u014B";
}

}  // namespace tolvane::voxmere::lexora
