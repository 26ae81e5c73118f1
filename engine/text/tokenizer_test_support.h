#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/text/tokenizer.h"

// Tokenizer files written by the tests themselves, in the tokenizer.json format.
namespace nerrin::tokenizer_test {

using MergeList = std::vector<std::pair<std::string, std::string>>;

// A JSON string literal.
std::string quote(std::string_view text);

// {"type":"BPE","vocab":{...},"merges":[...]<extra>}: tokens get the ids of
// their positions; extra is appended inside the object (",\"key\":value").
std::string bpe_model(const std::vector<std::string>& tokens, const MergeList& merges, const std::string& extra = "");

Tokenizer from_text(std::string_view json);

// The message of the error that loading the text raises ("loaded" when none).
std::string load_error(std::string_view json);

// The 256 byte-level characters of bytes 0-255, in byte order.
std::vector<std::string> byte_level_characters();

// A byte-level BPE (GPT-2 style) with merges learned from a small English
// corpus, an "<|endoftext|>" special token, ByteLevel pre-tokenizer,
// post-processor and decoder.
std::string byte_level_bpe_json(int merge_count);

// The same kind of tokenizer with a synthetic table of merge_count merges that
// covers the words of text; for benchmarks.
std::string byte_level_bpe_json_covering(std::string_view text, int merge_count);

// SentencePiece style: "<unk>", "<s>", "</s>", the 256 byte tokens, and pieces
// that spell "▁Hello" and "▁world" by merges; byte fallback; special "<s>"
// and "</s>"; the template "<s> $A </s>".
//   Llama-2 flavour: Prepend and Replace normalizers, no pre-tokenizer, and
//   the decoders Replace, ByteFallback, Fuse, Strip.
std::string sentencepiece_json();
//   Metaspace flavour: a Metaspace pre-tokenizer with the given scheme and
//   the decoders ByteFallback and Metaspace.
std::string metaspace_json(const std::string& prepend_scheme);

// Ids of the SentencePiece fixtures.
constexpr int kUnk = 0;
constexpr int kBos = 1;
constexpr int kEos = 2;
constexpr int byte_token(int b) { return 3 + b; }

}  // namespace nerrin::tokenizer_test
