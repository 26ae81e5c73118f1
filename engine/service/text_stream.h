#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "engine/text/tokenizer.h"

namespace nerrin {

// Incremental detokenizer: releases only text that later tokens cannot
// change, and holds back text that may still become a stop string.
class TextStream {
 public:
  // Throws Error for an empty stop string. The tokenizer must outlive the stream.
  TextStream(const Tokenizer& tokenizer, std::vector<std::string> stop, bool skip_special);

  // The text newly released by this token (possibly empty).
  std::string push(int token);
  // Decodes the rest regardless of stability and releases the held text.
  std::string finish();

  bool stopped() const { return stopped_; }
  // Everything passed on so far: the output text.
  const std::string& released() const { return released_; }

 private:
  std::string release(const std::string& text);
  std::string advance(std::size_t n);
  std::string decoded_through(std::size_t n) const;
  std::string decode_range(std::size_t from, std::size_t to) const;

  const Tokenizer& tokenizer_;
  std::vector<std::string> stop_;
  bool skip_special_;
  std::vector<int> tokens_;
  std::size_t decoded_end_ = 0;
  std::size_t anchor_ = 0;
  std::string window_text_;
  std::deque<std::size_t> anchors_;
  std::string held_;
  std::string released_;
  bool stopped_ = false;
  bool finished_ = false;
};

}  // namespace nerrin
