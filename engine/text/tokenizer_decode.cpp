/*
 * Turns token ids back into text and tells how much of a growing id list is already final. decode
 * collects the visible token texts and passes the whole list through the decoder steps in their
 * stored order, each step seeing the pieces the previous one left, then joins what remains.
 * stable_prefix runs no step: it looks at which kinds are present and holds back trailing ids
 * whose text a later id could still alter. Both use the same visibility test and byte helpers, so
 * a change to how a step treats bytes must be matched in stable_prefix.
 */
#include <algorithm>

#include "engine/core/error.h"
#include "engine/text/byte_level.h"
#include "engine/text/tokenizer.h"
#include "engine/text/tokenizer_text.h"
#include "engine/text/unicode.h"

namespace nerrin {
namespace {

using tokenizer_text::replace_all;

constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a "<0xHH>" token, or -1 for any other token.
int byte_token_value(const std::string& token) {
  // The length test comes first, which keeps the indexes 3 to 5 in range. "<0xE2>" gives 14 * 16 +
  // 2 = 226, while "<0xzz>" has the right shape but fails on its digits.
  if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return -1;
  const int high = hex_digit(token[3]);
  const int low = hex_digit(token[4]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

// Appends the bytes that the token's byte-level characters stand for; a
// token with any character outside the alphabet is appended as it is.
void append_byte_level_bytes(const std::string& token, std::string& out) {
  const ByteLevelAlphabet& alphabet = byte_level();
  // Remembers where this token's bytes begin, so that a character outside the alphabet found
  // halfway can undo the part already appended.
  const std::size_t mark = out.size();
  for (std::size_t pos = 0; pos < token.size();) {
    std::size_t length = 0;
    const char32_t c = unicode::decode_utf8_at(token, pos, &length);
    pos += length;
    // The range test must precede the lookup, since c indexes the alphabet's array.
    if (c > ByteLevelAlphabet::kLastCodePoint || alphabet.bytes[c] < 0) {
      out.resize(mark);
      out += token;
      return;
    }
    out.push_back(static_cast<char>(alphabet.bytes[c]));
  }
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = unicode::utf8_sequence_length(bytes, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// Copies valid sequences; each maximal invalid piece becomes one U+FFFD.
std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = unicode::utf8_sequence_length(bytes, pos);
    if (length != 0) {
      out.append(bytes, pos, length);
      pos += length;
      continue;
    }
    std::size_t expected = 0;
    const std::size_t valid = unicode::utf8_valid_prefix(bytes, pos, &expected);
    out += kReplacementCharacter;
    // Moves at least one byte, or a stray byte with no valid prefix would loop forever. E2 82 61
    // gives one U+FFFD for the first two bytes and keeps the "a"; 80 80 gives two.
    pos += std::max<std::size_t>(valid, 1);
  }
  return out;
}

// Gathers neighbouring byte tokens into one run, because a character may be spread over several of
// them. The run is judged as a whole: if any part is invalid, each of its bytes becomes a U+FFFD,
// unlike repair_utf8, which keeps the valid parts.
std::vector<std::string> byte_fallback(std::vector<std::string> tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    if (valid_utf8(pending)) {
      out.push_back(pending);
    } else {
      for (std::size_t i = 0; i < pending.size(); ++i) out.emplace_back(kReplacementCharacter);
    }
    pending.clear();
  };
  for (std::string& token : tokens) {
    const int byte = byte_token_value(token);
    if (byte >= 0) {
      pending.push_back(static_cast<char>(byte));
      continue;
    }
    // The run must go out before the token that ends it, or the order of the text would change.
    flush();
    out.push_back(std::move(token));
  }
  // A run at the very end has no following token to release it.
  flush();
  return out;
}

// Removes up to start copies of character from the front, then up to stop copies from what is left
// at the back. With "_", "__a" and start 1 leave "_a".
void strip(std::string& token, const std::string& character, std::int32_t start, std::int32_t stop) {
  std::size_t front = 0;
  for (std::int32_t i = 0; i < start && token.compare(front, character.size(), character) == 0; ++i) {
    front += character.size();
  }
  token.erase(0, front);
  for (std::int32_t i = 0; i < stop && token.size() >= character.size() &&
                           token.compare(token.size() - character.size(), character.size(), character) == 0;
       ++i) {
    token.resize(token.size() - character.size());
  }
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

const std::string* Tokenizer::visible_token(int id, bool skip_special) const {
  const std::string* token = tokens_by_id_.find(id);
  if (token == nullptr || (skip_special && is_special(id))) return nullptr;
  return token;
}

std::string Tokenizer::decode(const std::vector<int>& ids, bool skip_special) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (int id : ids) {
    if (const std::string* token = visible_token(id, skip_special)) tokens.push_back(*token);
  }
  for (const DecoderStep& step : decoders_) {
    switch (step.kind) {
      case DecoderStep::Replace:
        for (std::string& token : tokens) token = replace_all(token, step.pattern, step.content);
        break;
      case DecoderStep::ByteFallback:
        tokens = byte_fallback(std::move(tokens));
        break;
      case DecoderStep::Fuse: {
        std::string joined;
        for (const std::string& token : tokens) joined += token;
        // Leaves exactly one piece, an empty one when there were no tokens, so later steps act on
        // the joined text.
        tokens.assign(1, std::move(joined));
        break;
      }
      case DecoderStep::Strip:
        for (std::string& token : tokens) strip(token, step.content, step.start, step.stop);
        break;
      case DecoderStep::Metaspace:
        for (std::size_t i = 0; i < tokens.size(); ++i) {
          // Only the first remaining piece loses its marks; in the others they become spaces.
          // Skipped ids left no piece, so the first visible token counts as first.
          tokens[i] = replace_all(tokens[i], step.content, i == 0 && step.prepend ? "" : " ");
        }
        break;
      default: {
        std::string bytes;
        // All bytes are joined before the repair, so a character split over tokens, such as E2, 82
        // and AC, comes out whole.
        for (const std::string& token : tokens) append_byte_level_bytes(token, bytes);
        tokens.assign(1, repair_utf8(bytes));
        break;
      }
    }
  }
  std::string text;
  for (const std::string& token : tokens) text += token;
  return text;
}

std::size_t Tokenizer::stable_prefix(const std::vector<int>& ids, bool skip_special) const {
  const std::size_t n = ids.size();
  if (decoders_.empty()) return n;
  const auto has = [&](std::int32_t kind) {
    return std::any_of(decoders_.begin(), decoders_.end(), [&](const DecoderStep& s) { return s.kind == kind; });
  };
  if (std::any_of(decoders_.begin(), decoders_.end(),
                  [](const DecoderStep& s) { return s.kind == DecoderStep::Strip && s.stop > 0; })) {
    return 0;  // text can still be cut from the end
  }
  std::size_t k = n;
  if (has(DecoderStep::ByteFallback)) {
    // Trailing byte tokens wait for the token that completes or ends them.
    while (k > 0) {
      const std::string* token = visible_token(ids[k - 1], skip_special);
      // Even a complete character is held, since one more bad byte would turn the whole run into
      // U+FFFD. Invisible ids do not end a run, so they are held too.
      if (token != nullptr && byte_token_value(*token) < 0) break;
      --k;
    }
    if (k == 0) return 0;
  }
  if (has(DecoderStep::ByteLevel)) {
    // Hold back ids whose bytes end in an incomplete UTF-8 sequence.
    while (k > 0) {
      std::string bytes;
      // Walks back over the ids until three bytes are at hand, which is enough: an unfinished
      // UTF-8 character has at most three.
      for (std::size_t j = k; j-- > 0 && bytes.size() <= 2;) {
        const std::string* token = visible_token(ids[j], skip_special);
        if (token == nullptr) continue;
        std::string own;
        append_byte_level_bytes(*token, own);
        bytes.insert(0, own);
      }
      if (bytes.empty()) break;
      // Counts back to the last byte that is not a continuation byte; h is its distance from the
      // end.
      std::size_t h = 1;
      while (h <= 3 && h <= bytes.size() && is_continuation(static_cast<unsigned char>(bytes[bytes.size() - h]))) ++h;
      if (h > 3 || h > bytes.size()) break;
      std::size_t expected = 0;
      const std::size_t valid = unicode::utf8_valid_prefix(bytes, bytes.size() - h, &expected);
      // The tail is a good start that lacks bytes. For E2 82, h is 2 and expected 3, so the last
      // id is dropped and the loop looks again, now finding E2 alone.
      if (valid == h && h < expected) {
        --k;
        continue;
      }
      break;
    }
  }
  return k;
}

int Tokenizer::token_to_id(const std::string& text) const {
  for (const AddedToken& token : added_tokens_) {
    if (token.content == text) return token.id;
  }
  const auto it = vocabulary_.find(text);
  return it == vocabulary_.end() ? -1 : it->second;
}

// Throws where decode would skip the id. The reference points into the tokenizer's own table, so
// it must not outlive the tokenizer.
const std::string& Tokenizer::id_to_token(int id) const {
  const std::string* token = tokens_by_id_.find(id);
  if (token == nullptr) fail("nerrin: tokenizer: unknown token id " + std::to_string(id));
  return *token;
}

}  // namespace nerrin
