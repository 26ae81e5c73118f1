// Why a loaded (or loading) language model could not take a request. The
// reply carries only the domain and the case; the engine's own message stays
// in what() for the service's log line, never in the reply.
#pragma once

#include <stdexcept>
#include <string>

namespace tolvane::lm {

class LanguageModelError : public std::runtime_error {
 public:
  enum class Kind {
    modelLoad = 1,        // the model directory could not be loaded
    templateSyntax = 2,   // the chat template does not parse
    templateRender = 3,   // the chat template failed (or raised) while rendering
    contextExceeded = 4,  // the prompt leaves no room in the model's context
  };
  static constexpr const char* kDomain = "TolvaneComputeService.LanguageModelError";

  LanguageModelError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }
  int caseNumber() const { return static_cast<int>(kind_); }

 private:
  Kind kind_;
};

}  // namespace tolvane::lm
