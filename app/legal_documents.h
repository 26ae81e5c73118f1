// Reply of the legal-documents call and the provider-agreement lookup on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/strict_json.h"

namespace tolvane {

struct LegalDocumentsResponse {
  struct Document {
    std::string id;
    std::string label;
    std::string path;
    bool published = false;
    bool enforced = false;
    std::optional<std::string> version;
    bool accepted = false;

    static Document fromJson(const json::Json& object);
    friend bool operator==(const Document&, const Document&) = default;
  };

  static constexpr std::string_view kProviderAgreementId = "provider-agreement";

  std::vector<Document> documents;

  // The first "provider-agreement" document when it is published, not yet
  // accepted and has a non-empty version; the caller still turns its path
  // into a website address before showing it.
  const Document* pendingProviderAgreement() const;

  static LegalDocumentsResponse fromJson(const json::Json& object);
  friend bool operator==(const LegalDocumentsResponse&, const LegalDocumentsResponse&) = default;
};

}  // namespace tolvane
