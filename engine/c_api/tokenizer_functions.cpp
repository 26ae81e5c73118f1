/*
 * Exposes the tokenizer through a C interface: loading makes a heap-owned handle, the two
 * conversion calls borrow it, and freeing destroys it. Loading and converting run their bodies
 * inside guarded, where bad arguments and engine failures surface as C++ exceptions. Both
 * conversions store the full result size before they check the caller's buffer, so a caller whose
 * buffer was too small can read the size, allocate and call again.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/c_api/c_call.h"
#include "engine/c_api/nerrin.h"
#include "engine/text/tokenizer.h"

struct nerrin_tokenizer {
  nerrin::Tokenizer tokenizer;
};

namespace {
using nerrin::c_api::guarded;
using nerrin::c_api::invalid;
}  // namespace

extern "C" {

int nerrin_tokenizer_load(const char* dir, nerrin_tokenizer** out) {
  return guarded([&] {
    if (dir == nullptr || out == nullptr) invalid("null argument");
    *out = new nerrin_tokenizer{nerrin::Tokenizer::load(std::string(dir) + "/tokenizer.json")};
  });
}

void nerrin_tokenizer_free(nerrin_tokenizer* t) { delete t; }

int nerrin_tokenize(nerrin_tokenizer* t, const char* text, size_t len, int32_t add_special, int32_t* out,
                    int32_t capacity, int32_t* out_count) {
  return guarded([&] {
    if (t == nullptr || out_count == nullptr || (text == nullptr && len != 0)) invalid("bad arguments");
    std::string_view input = text == nullptr ? std::string_view() : std::string_view(text, len);
    std::vector<int> ids = t->tokenizer.encode(input, add_special != 0);
    *out_count = static_cast<int32_t>(ids.size());
    // A null buffer is accepted when there are no ids, so an empty result needs no storage.
    if (capacity < *out_count || (out == nullptr && !ids.empty())) {
      throw std::length_error("nerrin_tokenize: output capacity too small");
    }
    std::copy(ids.begin(), ids.end(), out);
  });
}

int nerrin_detokenize(nerrin_tokenizer* t, const int32_t* ids, int32_t n, int32_t skip_special, char* out,
                      size_t capacity, size_t* out_len) {
  return guarded([&] {
    if (t == nullptr || out_len == nullptr || n < 0 || (ids == nullptr && n != 0)) invalid("bad arguments");
    std::vector<int> list(ids, ids + n);
    std::string text = t->tokenizer.decode(list, skip_special != 0);
    *out_len = text.size();
    // The terminator needs one byte beyond *out_len: a 5-byte text needs a capacity of 6.
    if (out == nullptr || capacity < text.size() + 1) {
      throw std::length_error("nerrin_detokenize: output capacity too small");
    }
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = '\0';
  });
}

}  // extern "C"
