// Why a loaded (or loading) language model could not take a request. The
// reply carries only the domain and the case; the engine's own message stays
// in what() for the service's log line, never in the reply.
#pragma once

#include <string>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane::lm {

class LanguageModelError : public DomainError {
 public:
  enum class Kind {
    modelLoad = 1,        // the model directory could not be loaded
    templateSyntax = 2,   // the chat template does not parse
    templateRender = 3,   // the chat template failed (or raised) while rendering
    contextExceeded = 4,  // the prompt leaves no room in the model's context
  };
  static constexpr const auto& kDomain = error_domain::kLanguageModel;

  LanguageModelError(Kind kind, const std::string& message)
      : DomainError(kDomain, static_cast<int>(kind), message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace tolvane::lm
