// What the chat host needs of a language-model runtime, kept small so the
// decoding loop can be driven by the engine or by a scripted test runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/Execution/chat_tool_calls.h"

namespace tolvane::lm {

using TokenID = std::int32_t;

// One generation: owns its KV cache and sampling state. `next` runs one
// forward step and gives the next token, or nothing when generation is over.
class TokenIterator {
 public:
  virtual ~TokenIterator() = default;
  virtual std::optional<TokenID> next() = 0;
  virtual std::int64_t generatedCount() const = 0;
  virtual std::optional<std::int64_t> maxTokens() const = 0;
  // True when `next` needs no model step of its own (a batched pass already
  // ran it, or no step is left), so it may run beside another row's step.
  // Asked from other threads while this row waits for its turn; must not block.
  virtual bool stepReady() const { return false; }
  // True when stepReady() and taking that step queues nothing: the pass has
  // queued this row's following step already, or none follows. Asked as
  // stepReady() is.
  virtual bool nextStepQueued() const { return false; }
  // The row's thread is done with its last token and about to wait for its
  // next step: a shared pass that waits for the rows to be back need not
  // wait for this one any more.
  virtual void backForStep() {}
};

// Turns appended tokens into text, giving only text that can no longer change.
class StreamingDetokenizer {
 public:
  virtual ~StreamingDetokenizer() = default;
  virtual void append(TokenID token) = 0;
  virtual std::optional<std::string> next() = 0;
  // After the last token: the text still held back, decoded as it stands (an
  // unfinished character becomes U+FFFD); empty when nothing is held.
  virtual std::string finish() = 0;
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual std::optional<TokenID> unknownTokenID() const = 0;
  virtual std::optional<TokenID> eosTokenID() const = 0;
  virtual std::optional<TokenID> tokenID(std::string_view tokenText) const = 0;
  virtual std::unique_ptr<StreamingDetokenizer> makeDetokenizer() const = 0;
};

struct ModelConfiguration {
  std::set<TokenID> eosTokenIDs;
  std::optional<std::set<std::string>> stopStrings;
  std::set<std::string> extraEOSTokens;
  std::optional<std::string> toolCallFormat;
};

}  // namespace tolvane::lm
