// A scripted language-model runtime for tests: tokens are indexes into a list
// of text pieces, and the iterator plays back a fixed token sequence.
#pragma once

#include <utility>

#include "compute-service/LanguageModel/runtime.h"

namespace tolvane::lm::testing {

// Stands in for a real model in tests by replaying a fixed list of tokens and turning each one
// into text by list lookup. PieceTokenizer owns the pieces and hands out detokenizers that borrow
// them, so it must outlive each one. ScriptedIterator ends at its maximum or at the end of its
// script, whichever comes first.
class ScriptedIterator final : public TokenIterator {
 public:
  ScriptedIterator(std::vector<TokenID> tokens, std::optional<std::int64_t> max)
      : tokens_(std::move(tokens)), max_(max) {}
  std::optional<TokenID> next() override {
    if (max_ && generated_ >= *max_) return std::nullopt;
    if (position_ >= tokens_.size()) return std::nullopt;
    ++generated_;
    return tokens_[position_++];
  }
  std::int64_t generatedCount() const override { return generated_; }
  std::optional<std::int64_t> maxTokens() const override { return max_; }

 private:
  std::vector<TokenID> tokens_;
  std::optional<std::int64_t> max_;
  std::size_t position_ = 0;
  std::int64_t generated_ = 0;
};

class PieceDetokenizer final : public StreamingDetokenizer {
 public:
  explicit PieceDetokenizer(const std::vector<std::string>& pieces) : pieces_(pieces) {}
  // Replaces the pending piece instead of adding to it, so next() has to be called between two
  // appends. A token past the list throws std::out_of_range, and so does a negative one, which the
  // cast turns into a huge index.
  void append(TokenID token) override { pending_ = pieces_.at(static_cast<std::size_t>(token)); }
  std::optional<std::string> next() override {
    if (pending_.empty()) return std::nullopt;
    return std::exchange(pending_, {});
  }
  std::string finish() override { return std::exchange(pending_, {}); }

 private:
  const std::vector<std::string>& pieces_;
  std::string pending_;
};

class PieceTokenizer final : public Tokenizer {
 public:
  explicit PieceTokenizer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // The first two pieces have fixed roles: index 0 is the unknown token and index 1 ends the
  // sequence, so ordinary text starts at index 2.
  std::optional<TokenID> unknownTokenID() const override { return 0; }
  std::optional<TokenID> eosTokenID() const override { return 1; }
  std::optional<TokenID> tokenID(std::string_view text) const override {
    // If a piece occurs twice, the lower index wins.
    for (std::size_t i = 0; i < pieces_.size(); ++i)
      if (pieces_[i] == text) return static_cast<TokenID>(i);
    return std::nullopt;
  }
  std::unique_ptr<StreamingDetokenizer> makeDetokenizer() const override {
    return std::make_unique<PieceDetokenizer>(pieces_);
  }

 private:
  std::vector<std::string> pieces_;
};

// Shows every chunk unchanged and recognises no tool calls.
class PassThroughToolCalls final : public ToolCallProcessor {
 public:
  std::optional<std::string> processChunk(std::string_view chunk) override { return std::string(chunk); }
  const std::vector<ToolCall>& toolCalls() const override { return calls_; }
  std::string endOfStream() override { return {}; }

 private:
  std::vector<ToolCall> calls_;
};

}  // namespace tolvane::lm::testing
