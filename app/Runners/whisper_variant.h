// The Whisper variant a request names: the requested model id, else the
// payload's hint, looked up (trimmed, case-folded) among the catalogue ids
// and then the hint aliases. The variant is the name of the variant's folder
// in the model repository. Stateless.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/domain_error.h"

namespace tolvane {

struct WhisperVariant {
  static constexpr std::string_view kDefault = "openai_whisper-base";

  class UnknownModel : public DomainError {
   public:
    static constexpr char kDomain[] = "WhisperVariant.UnknownModel";
    explicit UnknownModel(std::string requested);
    const std::string& requested() const noexcept { return requested_; }

   private:
    std::string requested_;
  };

  static const std::map<std::string, std::string, std::less<>>& byCatalogId();
  static const std::map<std::string, std::string, std::less<>>& payloadAliases();

  // A requested id that is not empty wins, even where only the hint would
  // resolve; both empty give kDefault. Throws UnknownModel carrying the key
  // trimmed but not lower-cased.
  static std::string resolve(const std::optional<std::string>& requestedModelId,
                             const std::optional<std::string>& payloadHint);
};

}  // namespace tolvane
