// Holds back the tail of generated text that may still become a stop
// sequence, so streamed text never shows the start of a stop sequence that
// later ends the generation. Lengths are in user-perceived characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

class StreamedTextGate {
 public:
  explicit StreamedTextGate(const std::vector<std::string>& stopSequences);

  // Given the whole text generated so far, the newly releasable piece, if any.
  std::optional<std::string> release(std::string_view wholeText);

  // The final text after what was released, once the generation has ended.
  std::string remainder(std::string_view finalText) const;

  std::size_t holdBack() const noexcept { return holdBack_; }
  std::size_t releasedCharacters() const noexcept { return releasedCharacters_; }

 private:
  std::size_t holdBack_ = 0;
  std::size_t releasedCharacters_ = 0;
  // The released position in bytes: a combining mark that later joins the
  // last released character lies after it and is released with the next piece.
  std::size_t releasedBytes_ = 0;
};

}  // namespace tolvane
