#include "engine/service/text_stream.h"

#include <algorithm>
#include <utility>

#include "engine/core/error.h"

namespace nerrin {
namespace {
// The window start moves only where at least this much decoded text follows,
// so a tokenizer's context (a leading space, a joined sequence) stays in view.
constexpr std::size_t kMinWindowBytes = 8;
}  // namespace

TextStream::TextStream(const Tokenizer& tokenizer, std::vector<std::string> stop, bool skip_special)
    : tokenizer_(tokenizer), stop_(std::move(stop)), skip_special_(skip_special) {
  for (const std::string& s : stop_) {
    if (s.empty()) fail("nerrin: text stream: stop strings must not be empty");
  }
}

std::string TextStream::decode_range(std::size_t from, std::size_t to) const {
  std::vector<int> ids(tokens_.begin() + static_cast<std::ptrdiff_t>(from),
                       tokens_.begin() + static_cast<std::ptrdiff_t>(to));
  return tokenizer_.decode(ids, skip_special_);
}

std::string TextStream::decoded_through(std::size_t n) const { return decode_range(anchor_, n); }

std::string TextStream::push(int token) {
  if (finished_) fail("nerrin: text stream: push after finish");
  if (stopped_) return {};
  tokens_.push_back(token);
  std::vector<int> window(tokens_.begin() + static_cast<std::ptrdiff_t>(anchor_), tokens_.end());
  std::size_t stable = tokenizer_.stable_prefix(window, skip_special_);
  if (decoded_end_ < anchor_ + stable) return release(advance(anchor_ + stable));
  return {};
}

std::string TextStream::advance(std::size_t n) {
  std::string text = decoded_through(n);
  if (text.compare(0, window_text_.size(), window_text_) != 0 || text.size() < window_text_.size()) {
    fail("nerrin: text stream: decoded text was rewritten");
  }
  std::string added = text.substr(window_text_.size());
  if (anchor_ < decoded_end_) anchors_.push_back(decoded_end_);
  decoded_end_ = n;
  window_text_ = std::move(text);
  while (!anchors_.empty()) {
    std::string rest = decode_range(anchors_.front(), decoded_end_);
    if (rest.size() < kMinWindowBytes) break;
    anchor_ = anchors_.front();
    anchors_.pop_front();
    window_text_ = std::move(rest);
  }
  return added;
}

std::string TextStream::release(const std::string& text) {
  // A model may emit a NUL byte token; streamed text never carries NUL, so it
  // goes out as the replacement character like any other undecodable byte.
  for (char c : text) {
    if (c == '\0') {
      held_ += "\xEF\xBF\xBD";
    } else {
      held_ += c;
    }
  }
  std::string out;
  if (stop_.empty()) {
    out = std::move(held_);
    held_.clear();
  } else {
    std::size_t earliest = std::string::npos;
    for (const std::string& s : stop_) earliest = std::min(earliest, held_.find(s));
    if (earliest != std::string::npos) {
      stopped_ = true;
      out = held_.substr(0, earliest);
      held_.clear();
    } else {
      // Keep back the longest tail that could still grow into a stop string.
      std::size_t keep = 0;
      for (const std::string& s : stop_) {
        for (std::size_t len = std::min(s.size() - 1, held_.size()); len > keep; --len) {
          if (held_.compare(held_.size() - len, len, s, 0, len) == 0) {
            keep = len;
            break;
          }
        }
      }
      out = held_.substr(0, held_.size() - keep);
      held_.erase(0, held_.size() - keep);
    }
  }
  released_ += out;
  return out;
}

std::string TextStream::finish() {
  if (finished_) fail("nerrin: text stream: finished twice");
  finished_ = true;
  if (stopped_) return {};
  std::string out;
  if (decoded_end_ < tokens_.size()) {
    out = release(advance(tokens_.size()));
    if (stopped_) return out;
  }
  out += held_;
  released_ += held_;
  held_.clear();
  return out;
}

}  // namespace nerrin
