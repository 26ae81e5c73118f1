/*
 * Finds the chat template and special tokens for a directory. The first overload reads the two
 * files and passes their text on; the second parses the JSON, fills the context and picks the
 * template, so it also works on text that didn't come from disk. A chat_template.jinja wins over a
 * template in the config.
 */
#include <fcntl.h>
#include <unistd.h>

#include "engine/core/error.h"
#include "engine/core/json.h"
#include "engine/core/text_file.h"
#include "engine/template/chat_template.h"

namespace nerrin {
namespace {

// A file that can't be opened for reading counts as absent, not as an error.
bool readable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The token may be a plain string or an object with the string under "content". Missing or null
// gives an empty string; another kind fails.
std::string special_token(const Json& config, const std::string& key) {
  const Json* token = config.find(key);
  if (token == nullptr || token->kind == Json::Kind::Null) return {};
  if (token->kind == Json::Kind::Object) {
    token = token->find("content");
    if (token == nullptr || token->kind == Json::Kind::Null) return {};
  }
  if (token->kind != Json::Kind::String) fail("nerrin: tokenizer_config.json: unsupported " + key);
  return token->string;
}

std::string template_from_config(const Json& config, const std::string& dir) {
  const Json* source = config.find("chat_template");
  if (source != nullptr && source->kind == Json::Kind::String) return source->string;
  if (source != nullptr && source->kind == Json::Kind::Array) {
    // The first entry named "default" with a string template wins; entries of another shape are
    // passed over.
    for (const Json& entry : source->array) {
      const Json* name = entry.find("name");
      const Json* text = entry.find("template");
      if (name != nullptr && name->kind == Json::Kind::String && name->string == "default" && text != nullptr &&
          text->kind == Json::Kind::String) {
        return text->string;
      }
    }
    fail("nerrin: " + dir + " has several chat templates and none is named \"default\"");
  }
  fail("nerrin: " + dir + " has no chat template (chat_template.jinja or a \"chat_template\" in tokenizer_config.json)");
}

}  // namespace

ChatTemplate load_chat_template(const std::string& dir, ChatTemplateContext* context) {
  const std::string config_path = dir + "/tokenizer_config.json";
  const std::string template_path = dir + "/chat_template.jinja";
  std::optional<std::string> config;
  if (readable(config_path)) config = read_text_file(config_path);
  std::optional<std::string> source;
  if (readable(template_path)) source = read_text_file(template_path);
  return load_chat_template(config, source, dir, context);
}

ChatTemplate load_chat_template(const std::optional<std::string>& tokenizer_config,
                                const std::optional<std::string>& template_file, const std::string& dir,
                                ChatTemplateContext* context) {
  Json config;
  if (tokenizer_config) config = Json::parse(*tokenizer_config);
  // With a null context the tokens aren't looked up, so one of an unsupported kind doesn't fail
  // the load.
  if (context != nullptr) {
    context->bos_token = special_token(config, "bos_token");
    context->eos_token = special_token(config, "eos_token");
  }
  // The config's templates aren't consulted in this case, so a list without a default entry
  // doesn't fail either.
  if (template_file) return ChatTemplate::parse(*template_file);
  return ChatTemplate::parse(template_from_config(config, dir));
}

}  // namespace nerrin
