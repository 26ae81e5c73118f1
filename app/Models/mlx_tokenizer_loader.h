// The tokenizer of a model folder for the in-process language-model runners:
// the engine's tokenizer (tokenizer.json) and chat template behind a narrow
// interface of our own. The live job path tokenizes in the compute service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

class TokenizerBridge {
 public:
  // The model has no chat template: neither "chat_template.jinja" nor a
  // "chat_template" in "tokenizer_config.json".
  class MissingChatTemplate : public DomainError {
   public:
    MissingChatTemplate()
        : DomainError(error_domain::kMissingChatTemplate, 0, "This tokenizer does not have a chat template") {}
  };

  // A call an assistant turn made, for the template's "tool_calls".
  struct ToolCallTurn {
    std::string id;  // empty: none
    std::string name;
    std::string argumentsJSON;  // a JSON object
  };
  struct Message {
    std::string role;
    std::string content;
    std::vector<ToolCallTurn> toolCalls = {};
    std::string toolCallID = {};  // the call a tool turn answers; empty: none
  };

  // Reads `folder`/tokenizer.json (strict: anything the engine does not
  // support is refused with its error) and the special tokens named in
  // `folder`/tokenizer_config.json.
  static TokenizerBridge load(const std::filesystem::path& folder);

  std::vector<std::int32_t> encode(const std::string& text, bool addSpecialTokens) const;
  std::string decode(const std::vector<std::int32_t>& ids, bool skipSpecialTokens) const;
  std::optional<std::int32_t> convertTokenToId(const std::string& token) const;
  std::optional<std::string> convertIdToToken(std::int32_t id) const;
  const std::optional<std::string>& bosToken() const;
  const std::optional<std::string>& eosToken() const;
  const std::optional<std::string>& unknownToken() const;

  // The rendered conversation (with the generation prompt) encoded without
  // further special tokens. `toolsJSON`: a JSON array of tool definitions or
  // empty; `flags`: extra template switches ({"enable_thinking", false}).
  // MissingChatTemplate without a template; the engine's errors otherwise.
  std::vector<std::int32_t> applyChatTemplate(const std::vector<Message>& messages, const std::string& toolsJSON = {},
                                              const std::vector<std::pair<std::string, bool>>& flags = {}) const;

 private:
  struct State;
  explicit TokenizerBridge(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

namespace MLXLoader {
// Loads the tokenizer of a model folder.
using TokenizerLoader = TokenizerBridge (*)(const std::filesystem::path& folder);
TokenizerLoader tokenizerLoader();
}  // namespace MLXLoader

}  // namespace tolvane
