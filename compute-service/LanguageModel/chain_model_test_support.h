// A tiny model directory for tests whose greedy output is known: a real
// Llama-layout checkpoint, byte-level tokenizer.json and chat template, whose
// weights make it a chain. Every token of the prompt leads to the first
// piece, each piece to the next, and the last piece to the end-of-text token.
//
// The pieces are added (non-special) tokens, so each decodes to its text
// exactly. The layers are silenced (zero projections), so the residual
// stream is the token's embedding: ordinary tokens embed along axis 0, piece
// i along axis i + 1, and the output head maps each axis to its successor.
#pragma once

#include <string>
#include <vector>

namespace tolvane::lm::testing {

struct ChainModel {
  std::vector<std::string> pieces;  // at most 60
  std::string chatTemplate = "{% for m in messages %}{{ m.content }}{% endfor %}";
  bool qwen3 = false;  // the Qwen3 layout (query/key norms), as rerankers have
  bool endless = false;  // the last piece leads back to the first: the chain never ends
  int maxPositions = 0;  // the config's max_position_embeddings; 0 leaves the tiny default
  int layers = 1;        // silenced layers, each with its own KV cache
  int slidingWindow = 0;  // > 0: the Mistral layout, every layer attending this many positions back
  // Ids: 0-255 bytes, 256 "<|endoftext|>" (special, the end of text), then
  // the pieces from 257.
  static constexpr int kEndOfText = 256;
  static constexpr int kFirstPiece = 257;
};

void writeChainModel(const std::string& directory, const ChainModel& model);

}  // namespace tolvane::lm::testing
