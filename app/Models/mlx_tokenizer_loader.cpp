/*
 * Loads a model folder's tokenizer, special tokens and chat template flag once, then answers
 * queries from that fixed state. Copies of a bridge share the state through a pointer to const.
 * Encoding and decoding forward to the engine and convert between its int ids and 32-bit ones. A
 * chat is rendered to text by the folder's template and then goes through the same encode path.
 */
#include "app/Models/mlx_tokenizer_loader.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/template/chat_template.h"
#include "engine/text/tokenizer.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The configuration's special tokens are bounded like any small JSON file.
constexpr std::uintmax_t kMaxConfigBytes = 4u << 20;

// A missing file gives an empty object, so a folder with only tokenizer.json still loads, without
// named special tokens. Malformed JSON throws from the parser.
nlohmann::json tokenizerConfig(const fs::path& folder) {
  const fs::path path = folder / "tokenizer_config.json";
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return nlohmann::json::object();
  // A file of exactly 4,194,304 bytes passes. When the size cannot be read, file_size sets the
  // error and returns the largest value, so that case is refused here too.
  if (fs::file_size(path, error) > kMaxConfigBytes || error)
    throw std::runtime_error("tokenizer_config.json is larger than 4 MiB");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json config = nlohmann::json::parse(text.str());
  // Without this check an array such as [1] would pass as a configuration that names no tokens,
  // because find on a non-object returns end.
  if (!config.is_object()) throw std::runtime_error("tokenizer_config.json is not a JSON object");
  return config;
}

// A special token is its text or an object with its "content".
std::optional<std::string> specialToken(const nlohmann::json& config, const char* key) {
  // A null, a number or an object without a string "content" counts as no token and is not an
  // error.
  const auto found = config.find(key);
  if (found == config.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_object() && found->contains("content") && (*found)["content"].is_string())
    return (*found)["content"].get<std::string>();
  return std::nullopt;
}

}  // namespace

struct TokenizerBridge::State {
  fs::path folder;
  nerrin::Tokenizer tokenizer;
  std::optional<std::string> bos, eos, unk;
  bool hasChatTemplate = false;
};

TokenizerBridge TokenizerBridge::load(const fs::path& folder) {
  const nlohmann::json config = tokenizerConfig(folder);
  // The initialisers follow State's field order; the three tokens share a type, so swapping them
  // would compile.
  auto state = std::make_shared<State>(State{folder, nerrin::Tokenizer::load((folder / "tokenizer.json").string()),
                                             specialToken(config, "bos_token"), specialToken(config, "eos_token"),
                                             specialToken(config, "unk_token"), false});
  std::error_code error;
  // Decided once, so a template added later needs a new load. The contains test must come first,
  // because indexing a const object with an absent key is undefined; an explicit null counts as no
  // template.
  state->hasChatTemplate = fs::is_regular_file(folder / "chat_template.jinja", error) ||
                           (config.contains("chat_template") && !config["chat_template"].is_null());
  return TokenizerBridge(std::move(state));
}

std::vector<std::int32_t> TokenizerBridge::encode(const std::string& text, bool addSpecialTokens) const {
  const std::vector<int> ids = state_->tokenizer.encode(text, addSpecialTokens);
  return {ids.begin(), ids.end()};
}

std::string TokenizerBridge::decode(const std::vector<std::int32_t>& ids, bool skipSpecialTokens) const {
  return state_->tokenizer.decode(std::vector<int>(ids.begin(), ids.end()), skipSpecialTokens);
}

std::optional<std::int32_t> TokenizerBridge::convertTokenToId(const std::string& token) const {
  const int id = state_->tokenizer.token_to_id(token);
  // The engine marks an unknown token with a negative id.
  if (id < 0) return std::nullopt;
  return id;
}

std::optional<std::string> TokenizerBridge::convertIdToToken(std::int32_t id) const {
  try {
    return state_->tokenizer.id_to_token(id);
  } catch (const std::exception&) {
    return std::nullopt;  // an id outside the vocabulary
  }
}

const std::optional<std::string>& TokenizerBridge::bosToken() const { return state_->bos; }
const std::optional<std::string>& TokenizerBridge::eosToken() const { return state_->eos; }
const std::optional<std::string>& TokenizerBridge::unknownToken() const { return state_->unk; }

std::vector<std::int32_t> TokenizerBridge::applyChatTemplate(const std::vector<Message>& messages,
                                                             const std::string& toolsJSON,
                                                             const std::vector<std::pair<std::string, bool>>& flags) const {
  if (!state_->hasChatTemplate) throw MissingChatTemplate();
  nerrin::ChatTemplateContext context;
  // The template is loaded from the folder on every call, so the folder has to outlive the
  // bridge's use. The context's own settings follow, so they override what the load may have put
  // there.
  const nerrin::ChatTemplate chatTemplate = nerrin::load_chat_template(state_->folder.string(), &context);
  context.add_generation_prompt = true;
  context.tools_json = toolsJSON;
  for (const auto& [name, value] : flags) context.extra_flags[name] = value;
  std::vector<nerrin::ChatMessage> turns;
  for (const Message& message : messages) {
    std::vector<nerrin::ChatToolCall> calls;
    for (const ToolCallTurn& call : message.toolCalls) calls.push_back({call.id, call.name, call.argumentsJSON});
    turns.push_back({message.role, message.content, false, std::move(calls), message.toolCallID});
  }
  // The template writes its own special tokens; passing true could add a second beginning token.
  return encode(chatTemplate.render(turns, context), false);
}

namespace MLXLoader {
TokenizerLoader tokenizerLoader() { return &TokenizerBridge::load; }
}  // namespace MLXLoader

}  // namespace tolvane
