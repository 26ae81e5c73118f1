/*
 * Lower-cases a text, splits it into words, sums the vectors of the known ones, then averages and
 * normalises the sum. Lower-casing comes first because addVector matches words exactly.
 */
#include "platform/language/sentence_vector.h"

#include <cmath>
#include <string>

#include "platform/language/english_words.h"
#include "platform/language/word_vectors.h"
#include "platform/unicode/unicode.h"

namespace tolvane::language {

SentenceVector sentenceVector(std::string_view text, const WordVectors& words) {
  const std::uint32_t dimension = words.dimension();
  SentenceVector out{std::vector<double>(dimension, 0.0), 0, 0};
  for (const std::string& word : englishWords(unicode::toLower(text))) {
    ++out.tokens;
    if (words.addVector(word, out.vector)) ++out.known;
  }
  if (dimension > 0 && out.known > 0)
    for (double& x : out.vector) x /= static_cast<double>(out.known);
  double squares = 0;
  for (double x : out.vector) squares += x * x;
  const double norm = std::sqrt(squares);
  // The norm is zero when no word is known or the vectors cancel out; dividing would give NaN. A
  // mean of (3, 4) has norm 5 and becomes (0.6, 0.8).
  if (dimension > 0 && norm > 0)
    for (double& x : out.vector) x /= norm;
  return out;
}

}  // namespace tolvane::language
