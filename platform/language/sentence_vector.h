// A text's sentence vector on the system's English word vectors: the mean of
// the vectors of its lower-cased English words that the vectors know, scaled
// to unit length. Shared by the compute service's embedding and rerank workers
// and the app's in-process embedding runner.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tolvane::language {

class WordVectors;

struct SentenceVector {
  std::vector<double> vector;  // `dimension` components, all zero when no word is known
  std::int64_t tokens = 0;     // the text's words
  std::int64_t known = 0;      // of those, the words with a vector
};
SentenceVector sentenceVector(std::string_view text, const WordVectors& words);

}  // namespace tolvane::language
